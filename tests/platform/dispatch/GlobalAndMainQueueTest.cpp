/*
 * Checks where and when tasks run on the global pool and on the main queue, and that timed
 * semaphore waits report their outcome. The main queue tests first claim the current thread with
 * becomeMainThread() and then let tasks run by pumping or through an installed backend.
 * MainQueue::shared() is one object used by several tests, so each of them sets its mode again
 * before use.
 */
#include "platform/dispatch/GlobalQueue.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/dispatch/Semaphore.h"

#include <gtest/gtest.h>

#include <thread>

using namespace qv::dispatch;
using namespace std::chrono_literals;

TEST(GlobalQueueTest, BlockingTasksNeverWaitForEachOther) {
    // Each task blocks until the next one has started: only a pool that gives every task a
    // thread of its own at once gets through.
    constexpr int kTasks = 12;
    std::vector<std::unique_ptr<Semaphore>> started;
    for (int i = 0; i <= kTasks; ++i) started.push_back(std::make_unique<Semaphore>());
    Semaphore finished;
    for (int i = 0; i < kTasks; ++i) {
        // The index is copied because the loop moves on while tasks run. With 11 threads, tasks 0
        // to 10 would all block and task 11, which frees the chain, would never start.
        GlobalQueue::async(QoS::userInitiated, [&, i] {
            started[i]->signal();
            if (i + 1 < kTasks) started[i + 1]->wait();
            finished.signal();
        });
    }
    // The timeout turns a starved pool into a failure instead of a hang.
    for (int i = 0; i < kTasks; ++i) ASSERT_TRUE(finished.wait(5s)) << "task " << i;
}

TEST(MainQueueTest, TasksFromOtherThreadsRunOnlyWhenThePumpingThreadPumps) {
    auto& main = MainQueue::shared();
    main.becomeMainThread();
    EXPECT_TRUE(main.isCurrent());
    std::thread::id ranOn;
    std::thread([&] {
        EXPECT_FALSE(main.isCurrent());
        main.async([&] { ranOn = std::this_thread::get_id(); });
    }).join();
    // The join guarantees that the task has been posted by now. A default thread id stands for no
    // thread, so the task has not run.
    EXPECT_EQ(ranOn, std::thread::id());
    EXPECT_TRUE(main.pumpUntil([&] { return ranOn != std::thread::id(); }, 2s));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(MainQueueTest, SyncFromAWorkerWaitsForThePump) {
    auto& main = MainQueue::shared();
    main.becomeMainThread();
    std::atomic<bool> done{false};
    int value = 0;
    std::thread worker([&] {
        main.sync([&] { value = 42; });
        done = true;
    });
    // Pumping must come before the join: the worker is blocked in sync until this thread runs its
    // task, so joining first would deadlock.
    EXPECT_TRUE(main.pumpUntil([&] { return done.load(); }, 2s));
    worker.join();
    EXPECT_EQ(value, 42);
}

TEST(MainQueueTest, ABackendReceivesPostedTasksIncludingThoseWaitingFromPumpMode) {
    auto& main = MainQueue::shared();
    main.becomeMainThread();
    int ran = 0;
    main.async([&] { ++ran; });
    std::vector<Task> posted;
    main.installBackend([&](Task t) { posted.push_back(std::move(t)); });
    main.async([&] { ++ran; });
    // One task was queued before the backend existed and is handed over on installation; the other
    // is posted directly.
    EXPECT_EQ(posted.size(), 2u);
    for (auto& t : posted) main.runOnMain(t);
    EXPECT_EQ(ran, 2);
    // The backend refers to the local vector, so the shared queue is set up again before that
    // vector goes away.
    main.becomeMainThread();
}

TEST(SemaphoreTest, TimedWaitFailsWithoutASignalAndSucceedsWithOne) {
    Semaphore s;
    EXPECT_FALSE(s.wait(10ms));
    std::thread([&] { s.signal(); }).detach();
    EXPECT_TRUE(s.wait(2s));
}
