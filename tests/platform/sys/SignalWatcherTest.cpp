#include "platform/sys/SignalWatcher.h"

#include "platform/dispatch/SerialQueue.h"
#include "tests/platform/sys/SysTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <unistd.h>

using namespace qv::sys;
using namespace qv::sys::testing;
using namespace std::chrono_literals;

// Runs only in a helper process, whose only thread blocks the signals first, as main() does.
// Writes each signal it receives to the report file and ends after SIGINT then SIGTERM.
TEST(SignalWatcherHelper, DISABLED_TurnsSignalsIntoCallbacks) {
    SignalWatcher::blockTerminationSignalsInThisThread();
    auto queue = qv::dispatch::SerialQueue::create("com.lantrel.test.signals");
    std::mutex lock;
    std::vector<int> received;
    std::atomic<bool> onQueue{true};
    auto watcher = SignalWatcher::start(*queue, [&](int signal) {
        if (!queue->isCurrent()) onQueue = false;
        std::lock_guard guard(lock);
        received.push_back(signal);
    });
    ASSERT_TRUE(watcher) << watcher.error();
    const std::string report = helperEnv("QUORVI_TEST_REPORT");
    writeFile(report, "ready\n");
    ASSERT_TRUE(waitUntil(
        [&] {
            std::lock_guard guard(lock);
            return received.size() == 2;
        },
        20000ms));
    EXPECT_TRUE(onQueue);
    std::lock_guard guard(lock);
    writeFile(report, "ready\n" + std::to_string(received[0]) + " " + std::to_string(received[1]) + "\n");
}

TEST(SignalWatcher, DeliversTerminationSignalsToTheQueue) {
    TempDir dir;
    const auto report = dir / "report";
    auto child = spawnTestHelper("SignalWatcherHelper.DISABLED_TurnsSignalsIntoCallbacks",
                                 {{"QUORVI_TEST_REPORT", report.string()}});
    ASSERT_TRUE(child) << child.error();
    ASSERT_TRUE(waitUntil([&] { return readFile(report) == "ready\n"; }));
    ASSERT_EQ(::kill(child->pid(), SIGINT), 0);
    ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
    // Neither signal ended the process: it finishes normally once both were handled.
    EXPECT_EQ(child->waitFor(20s), 0);
    EXPECT_EQ(readFile(report), "ready\n" + std::to_string(SIGINT) + " " + std::to_string(SIGTERM) + "\n");
}
