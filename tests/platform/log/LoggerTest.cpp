/*
 * Follows log lines from a Logger to the sinks that collect them, including lines from other
 * threads. A MemorySink collects for as long as it exists, while a sink added through LogSinks
 * stays until its token is removed. The last test covers the delicate part, which is removing a
 * sink while a call to it is still running, from another thread or from within that call.
 */
#include "platform/log/LogSinks.h"
#include "platform/log/Logger.h"
#include "platform/log/MemorySink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace qv::log;
using namespace std::chrono_literals;

TEST(LoggerTest, EachCallIsOneRecordWithItsSubsystemCategoryAndLevel) {
    MemorySink sink;
    Logger app("com.lantrel.QuorviMac", "app");
    Logger ext("com.lantrel.QuorviMac.Extension", "extension");
    app.standard("QuorviMac: connected to usbmuxd, sent Listen");
    ext.error("stream failed");
    auto records = sink.records();
    // Stops the test here if a record is lost, as the lines below index into the vector.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].line, "QuorviMac: connected to usbmuxd, sent Listen");
    EXPECT_EQ(records[0].subsystem, "com.lantrel.QuorviMac");
    EXPECT_EQ(records[0].category, "app");
    EXPECT_EQ(records[0].level, Level::standard);
    EXPECT_EQ(records[1].subsystem, "com.lantrel.QuorviMac.Extension");
    EXPECT_EQ(records[1].level, Level::error);
}

TEST(LoggerTest, SinkWaitsForLinesLoggedOnOtherThreadsAndStopsCollectingWhenGone) {
    Logger app("com.lantrel.QuorviMac", "app");
    {
        MemorySink sink;
        std::thread([&] {
            for (int i = 0; i < 3; ++i) app.standard("QuorviMac: tick");
        }).detach();
        // The thread is detached, so nothing joins it; waiting for the third line is what tells
        // the test that logging has got that far.
        EXPECT_TRUE(sink.waitForLine("QuorviMac: tick", 2s, 3));
        EXPECT_FALSE(sink.waitForLine("QuorviMac: tock", 20ms));
        EXPECT_EQ(sink.countContaining("tick"), 3);
    }
    MemorySink later;
    app.standard("QuorviMac: after");
    EXPECT_EQ(later.lines(), std::vector<std::string>{"QuorviMac: after"});
}

TEST(LogSinksTest, RemovalWaitsForACallInFlightAndASinkMayRemoveItself) {
    Logger logger("com.lantrel.QuorviMac", "app");
    LogSinks::setDefaultOutputEnabled(false);
    std::atomic<bool> entered{false}, release{false}, finished{false};
    // Holds its call open until release is set, so the removal below is certain to meet a call in
    // flight.
    const int token = LogSinks::addSink([&](const LogRecord& r) {
        if (r.line != "QuorviMac: slow sink") return;
        entered = true;
        while (!release) std::this_thread::yield();
        finished = true;
    });
    std::thread logging([&] { logger.standard("QuorviMac: slow sink"); });
    while (!entered) std::this_thread::yield();
    bool finishedWhenRemoved = false;
    // Removal is expected to block until the sink returns, and the sink waits for release. Calling
    // it on the main thread, which sets release, would therefore deadlock.
    std::thread remover([&] {
        LogSinks::removeSink(token);
        finishedWhenRemoved = finished;
    });
    std::this_thread::sleep_for(50ms); // room for a removal that does not wait to return early
    release = true;
    remover.join();
    logging.join();
    EXPECT_TRUE(finishedWhenRemoved);

    std::atomic<int> calls{0};
    int self = 0;
    // The lambda reads self when it is called, so nothing may be logged before the assignment is
    // done. Waiting for calls in flight must leave out the sink's own call, or it would wait for
    // itself.
    self = LogSinks::addSink([&](const LogRecord&) {
        ++calls;
        LogSinks::removeSink(self);
    });
    logger.standard("QuorviMac: first");
    logger.standard("QuorviMac: second");
    EXPECT_EQ(calls, 1);
    // Switched back on because the setting outlives this test.
    LogSinks::setDefaultOutputEnabled(true);
}
