#include "platform/dispatch/SerialQueue.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/WorkItem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

using namespace qv::dispatch;
using namespace std::chrono_literals;

TEST(SerialQueueTest, RunsTasksOneAtATimeInOrderOnANamedThread) {
    auto queue = SerialQueue::create("com.lantrel.usbmux.7", QoS::userInitiated);
    std::vector<int> seen;
    std::atomic<int> inside{0};
    bool overlapped = false;
    for (int i = 0; i < 200; ++i) {
        queue->async([&, i] {
            // fetch_add returns the count before the increment, so anything but 0 means another
            // task was still between the two counters.
            if (inside.fetch_add(1) != 0) overlapped = true;
            seen.push_back(i);
            inside.fetch_sub(1);
        });
    }
    char name[32] = {};
    // Runs behind the 200 tasks above, so seen is complete when it returns.
    queue->sync([&] { pthread_getname_np(pthread_self(), name, sizeof name); });
    ASSERT_EQ(seen.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[i], i);
    EXPECT_FALSE(overlapped);
    // The thread gets the end of the label, not all of it: the full label has 20 characters and
    // Linux keeps at most 15 for a thread name.
    EXPECT_STREQ(name, "usbmux.7");
}

TEST(SerialQueueTest, SyncFromItsOwnQueueRunsInlineInsteadOfDeadlocking) {
    auto queue = SerialQueue::create("test.reentrant");
    int steps = 0;
    queue->sync([&] {
        EXPECT_TRUE(queue->isCurrent());
        EXPECT_EQ(SerialQueue::current(), queue.get());
        // Waiting here for a turn on the queue would never end, since the turn belongs to the task
        // doing the waiting.
        queue->sync([&] { ++steps; });
        ++steps;
    });
    EXPECT_EQ(steps, 2);
    EXPECT_FALSE(queue->isCurrent());
    EXPECT_EQ(SerialQueue::current(), nullptr);
}

// Items are submitted out of order, so the expected 1, 2, 3 can only come from sorting by
// deadline. The cancelled 30 ms item would have shown up between 2 and 3.
TEST(SerialQueueTest, DelayedItemsRunInDeadlineOrderAndCancelledOnesNever) {
    auto queue = SerialQueue::create("test.delayed");
    std::vector<int> order;
    Semaphore done;
    queue->asyncAfter(60ms, [&] { order.push_back(3); });
    auto cancelled = queue->asyncAfter(30ms, [&] { order.push_back(99); });
    queue->asyncAfter(20ms, [&] { order.push_back(2); });
    queue->async([&] { order.push_back(1); });
    queue->asyncAfter(80ms, [&] { done.signal(); });
    cancelled->cancel();
    ASSERT_TRUE(done.wait(2s));
    // The signal is sent from inside the last task; this waits for that task to end before the
    // locals go.
    queue->sync([] {});
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(SerialQueueTest, CancelOnTheQueueStopsAnItemThatIsAlreadyDue) {
    auto queue = SerialQueue::create("test.cancel");
    std::atomic<bool> ran{false};
    queue->sync([&] {
        auto item = queue->asyncAfter(0ms, [&] { ran = true; });
        std::this_thread::sleep_for(5ms); // the item is due, but this task holds the queue
        // Cancelling before this task returns is what counts, as the queue cannot start the item
        // until then.
        item->cancel();
    });
    queue->sync([] {});
    EXPECT_FALSE(ran.load());
}

TEST(SerialQueueTest, DestroyingTheQueueRunsWhatWasSubmitted) {
    std::atomic<int> ran{0};
    {
        auto queue = SerialQueue::create("test.drain");
        for (int i = 0; i < 50; ++i) queue->async([&] { ++ran; });
    }
    // Nothing waits explicitly: releasing the handle at the end of the scope must block until the
    // 50 tasks are done.
    EXPECT_EQ(ran.load(), 50);
}

TEST(SerialQueueTest, AQueueReleasedByItsOwnLastTaskDoesNotDeadlock) {
    auto queue = SerialQueue::create("test.selfrelease");
    Semaphore done;
    auto* raw = queue.get();
    // The handle moves into the task, leaving the test only the raw pointer for the call. The
    // reset then drops the queue from its own thread, where a destructor that joined that thread
    // would wait for itself.
    raw->async([q = std::move(queue), &done]() mutable {
        q.reset();
        done.signal();
    });
    EXPECT_TRUE(done.wait(2s));
}

TEST(SerialQueueTest, RunHereOnAnIdleQueueRunsOnTheCallingThreadAsTheQueue) {
    auto queue = SerialQueue::create("test.runhere"); // idle from the start
    std::thread::id ranOn;
    bool current = false;
    SerialQueue* seenQueue = nullptr;
    queue->asyncOrRunHere([&] {
        ranOn = std::this_thread::get_id();
        current = queue->isCurrent();
        seenQueue = SerialQueue::current();
    });
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(current);
    EXPECT_EQ(seenQueue, queue.get());
    EXPECT_FALSE(queue->isCurrent());
    EXPECT_EQ(SerialQueue::current(), nullptr);
}

TEST(SerialQueueTest, RunHereBehindARunningTaskOrFromItsOwnTaskWaitsItsTurn) {
    auto queue = SerialQueue::create("test.runhere.turn");
    std::vector<std::string> order; // written on the queue only
    Semaphore release;
    queue->async([&] {
        ASSERT_TRUE(release.wait(2s));
        order.push_back("first");
    });
    const auto caller = std::this_thread::get_id();
    std::thread::id ranOn;
    queue->asyncOrRunHere([&] {
        ranOn = std::this_thread::get_id();
        order.push_back("second");
        queue->asyncOrRunHere([&] { order.push_back("fourth"); });
        order.push_back("third");
    });
    release.signal();
    queue->sync([] {});
    queue->sync([] {});
    EXPECT_NE(ranOn, caller);
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third", "fourth"}));
}

TEST(SerialQueueTest, WhileATaskRunsHereTheWorkerStartsNothing) {
    auto queue = SerialQueue::create("test.runhere.exclusive");
    std::atomic<bool> insideHere{false};
    std::atomic<bool> overlapped{false};
    Semaphore ran;
    queue->asyncOrRunHere([&] {
        insideHere = true;
        queue->async([&] {
            if (insideHere) overlapped = true;
            ran.signal();
        });
        queue->asyncAfter(0ms, [&] {
            if (insideHere) overlapped = true;
            ran.signal();
        });
        // Both are submitted and due; neither may start before this task ends.
        EXPECT_FALSE(ran.wait(100ms));
        insideHere = false;
    });
    EXPECT_TRUE(ran.wait(2s));
    EXPECT_TRUE(ran.wait(2s));
    EXPECT_FALSE(overlapped);
}

TEST(SerialQueueTest, AQueueReleasedByATaskRunHereDoesNotDeadlock) {
    for (bool byCapture : {false, true}) {
        auto queue = SerialQueue::create("test.runhere.release");
        bool ran = false;
        auto* raw = queue.get();
        if (byCapture) {
            raw->asyncOrRunHere([q = std::move(queue), &ran] { ran = true; });
        } else {
            raw->asyncOrRunHere([q = std::move(queue), &ran]() mutable {
                q.reset();
                ran = true;
            });
        }
        EXPECT_TRUE(ran) << "byCapture=" << byCapture;
    }
}
