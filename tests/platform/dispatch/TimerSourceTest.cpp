/*
 * Runs timers on serial queues and on the main queue and checks how often, where and when their
 * handlers fire, above all after cancel(). Most tests use real time and therefore wait for a
 * condition with a generous limit instead of expecting exact counts. The phase test swaps in a
 * clock it moves by hand, so there the tick times can be compared exactly. After cancelling, tests
 * on a serial queue sync with it, so that a handler still running ends before the locals it
 * captured.
 */
#include "platform/dispatch/MainQueue.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/dispatch/TimerSource.h"
#include "tests/support/ManualTimeSource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

using namespace qv::dispatch;
using namespace std::chrono_literals;

namespace {
// Polls on the calling thread, so the condition must read atomics or otherwise synchronised state.
// It is tested before the deadline, so a condition that already holds succeeds whatever the
// timeout.
bool waitUntil(const std::function<bool()>& condition, Duration timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}
} // namespace

TEST(TimerSourceTest, RepeatsOnItsQueueUntilCancelled) {
    auto queue = SerialQueue::create("test.timer");
    std::atomic<int> fired{0};
    std::atomic<bool> offQueue{false};
    auto timer = TimerSource::create(queue, {.interval = 10ms}, [&] {
        if (!queue->isCurrent()) offQueue = true;
        ++fired;
    });
    timer->start();
    ASSERT_TRUE(waitUntil([&] { return fired.load() >= 5; }, 5s));
    timer->cancel();
    queue->sync([] {}); // a tick already running ends before its captures go
    EXPECT_FALSE(offQueue.load());
}

TEST(TimerSourceTest, CancelOnTheOwningQueueMeansNoFurtherFiring) {
    auto queue = SerialQueue::create("test.timercancel");
    std::atomic<int> fired{0};
    std::atomic<int> afterCancel{0};
    std::atomic<bool> cancelled{false};
    // Declared ahead of its creation because the handler cancels the timer through this variable.
    // It is assigned before start(), so it is set by the time the handler runs.
    std::shared_ptr<TimerSource> timer;
    timer = TimerSource::create(queue, {.interval = 1ms, .strict = true}, [&] {
        if (cancelled) ++afterCancel;
        if (++fired == 3) {
            timer->cancel();
            // Set only after cancel() has returned, so any later firing is counted in afterCancel.
            cancelled = true;
        }
    });
    timer->start();
    ASSERT_TRUE(waitUntil([&] { return cancelled.load(); }, 5s));
    // Give a stray firing every chance to show up before looking.
    for (int i = 0; i < 20; ++i) queue->sync([] { std::this_thread::sleep_for(1ms); });
    EXPECT_EQ(afterCancel.load(), 0);
    EXPECT_EQ(fired.load(), 3);
}

// The handler is kept blocked while the test thread cancels. A cancel() that waited for a running
// handler would hang here, because the handler is released only afterwards.
TEST(TimerSourceTest, CancelFromAnotherThreadWhileTheHandlerRunsLetsItFinishThenStops) {
    auto queue = SerialQueue::create("test.timercross");
    std::mutex m;
    std::condition_variable cv;
    bool inHandler = false, release = false;
    std::atomic<int> fired{0};
    auto timer = TimerSource::create(queue, {.interval = 1ms}, [&] {
        ++fired;
        std::unique_lock<std::mutex> lock(m);
        inHandler = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    });
    timer->start();
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return inHandler; }));
    }
    timer->cancel();
    {
        std::lock_guard<std::mutex> lock(m);
        // Changed under the mutex so that the handler cannot miss the change between testing the
        // flag and going to sleep.
        release = true;
    }
    cv.notify_all();
    // Lets the released handler finish; the delay that follows leaves room for some 20 further
    // ticks at 1 ms.
    queue->sync([] {});
    queue->asyncAfter(20ms, [] {});
    std::this_thread::sleep_for(20ms);
    queue->sync([] {});
    EXPECT_EQ(fired.load(), 1);
}

TEST(TimerSourceTest, KeepsItsPhaseAndSkipsTicksMissedWhileTheQueueWasBusy) {
    // On a clock the test moves: the ticks are where the timer puts them, however busy the
    // machine is.
    auto time = std::make_shared<qv::test::ManualTimeSource>();
    const auto start = time->now();
    auto queue = SerialQueue::create("test.phase");
    std::vector<Duration> ticks; // on the queue
    auto timer = TimerSource::create(queue, {.interval = 20ms, .strict = true, .time = time},
                                     [&] { ticks.push_back(time->now() - start); });
    timer->start();
    const Duration steps[] = {19ms, 1ms, 75ms, 5ms}; // the queue is busy from 25 to 95 ms
    for (Duration step : steps) {
        // The clock stops at 19, 20, 95 and 100 ms. Nothing is due at 19, one millisecond before
        // the first tick.
        time->advance(step);
        // Lets a due handler read the clock before it moves again; otherwise a tick could record a
        // later time.
        queue->sync([] {});
    }
    timer->cancel();
    queue->sync([] {});
    // 20 ms, then one late tick when the busy spell ends (95 ms), then back on the original
    // phase at 100 ms: not a burst of the missed 40, 60 and 80 ms ticks.
    EXPECT_EQ(ticks, (std::vector<Duration>{20ms, 95ms, 100ms}));
    // Cancelling must also withdraw the timer's wait from the clock.
    EXPECT_EQ(time->pending(), 0u);
}

TEST(TimerSourceTest, MainQueueTimerFiresWhilePumped) {
    MainQueue::shared().becomeMainThread();
    // A plain int is enough, since the handler runs inside the pump on this same thread.
    int fired = 0;
    auto timer = TimerSource::createOnMain({.interval = 5ms}, [&] { ++fired; });
    timer->start();
    EXPECT_TRUE(MainQueue::shared().pumpUntil([&] { return fired >= 3; }, 5s));
    timer->cancel();
    int seen = fired;
    // Two pumps of 30 ms span about 12 intervals of 5 ms, ample for a timer that was still alive
    // to fire.
    MainQueue::shared().pump(30ms);
    MainQueue::shared().pump(30ms);
    EXPECT_EQ(fired, seen);
}
