/*
 * Checks that work handed to the main queue from another thread, and a repeating main-queue timer,
 * both run inside QCoreApplication::exec() once the Qt queue is installed.
 */
#include "platform/dispatch/MainQueue.h"
#include "platform/dispatch/TimerSource.h"
#include "platform/qt/QtMainQueue.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
#include <thread>

using namespace qv;
using namespace std::chrono_literals;

TEST(QtMainQueueTest, TasksAndTimersFromOtherThreadsRunInsideTheQtEventLoop) {
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    qt::QtMainQueue::install();
    auto& main = dispatch::MainQueue::shared();

    std::thread::id ranOn;
    int ticks = 0;
    auto timer = dispatch::TimerSource::createOnMain({.interval = 5ms}, [&] {
        if (++ticks == 3) app.quit();
    });
    // Joined before exec() starts, so a ranOn equal to this thread's id shows that the task
    // crossed over through the queue.
    std::thread([&] { main.async([&] { ranOn = std::this_thread::get_id(); }); }).join();
    timer->start();
    // Ends the loop with code 1 if three ticks never come, so the test fails and does not hang.
    QTimer::singleShot(5000, &app, [&] { app.exit(1); });
    EXPECT_EQ(app.exec(), 0);
    timer->cancel();
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_GE(ticks, 3);
    main.becomeMainThread();
}
