/*
 * Runs the tunnel client against a simulated daemon and phone application and checks its whole
 * life: opening, streaming, retrying, resynchronising and closing. Results are seen through the
 * recording delegate, the captured log lines, the client's counters and the number of connect
 * attempts. Delivery is asynchronous, so tests pump until a condition holds before they check it,
 * and use a sync on the client's queue to let work already posted there finish. Tests about exact
 * pauses pass manualTime to the client and move that clock themselves; the others run on real
 * time, with durations scaled by the test bed.
 */
#include "tests/app/link/USBMuxClientTestBed.h"

#include "app/link/USBMuxCodec.h"

#include <regex>

namespace qv::link::test {
namespace {

class USBMuxClientTest : public USBMuxClientTestBed {};

// The parameter picks the codec of the simulated application: true for HEVC, false for H.264.
class USBMuxClientCodecTest : public USBMuxClientTestBed, public ::testing::WithParamInterface<bool> {};

TEST_P(USBMuxClientCodecTest, StreamsParameterSetsThenFramesOfTheApplication) {
    const bool hevc = GetParam();
    auto o = smallVideo();
    o.codec = hevc ? sim::TestPatternEncoder::Codec::hevc : sim::TestPatternEncoder::Codec::h264;
    startApp(o);
    makeClient()->start();
    waitForVideo(10);

    EXPECT_EQ(logs.count("QuorviMac: tunnel established to port 2347"), 1);
    auto units = delegate->units();
    // One delivery of parameter sets plus the ten NAL units waited for above.
    ASSERT_GE(units.size(), 11u);
    EXPECT_EQ(units[0].kind, "config");
    for (size_t i = 0; i < units.size(); ++i) {
        EXPECT_EQ(units[i].isHEVC, hevc);
        // Unit 0 is the parameter sets, so the first pair of NAL units to compare is 1 and 2.
        // Equal timestamps are allowed, since only going backwards would be wrong.
        if (i > 1 && units[i].kind == "nalu" && units[i - 1].kind == "nalu") {
            EXPECT_GE(units[i].timestampMs, units[i - 1].timestampMs);
        }
    }
    EXPECT_EQ(client->configCount(), 1);
    EXPECT_GE(client->naluCount(), 10);
    // The tunnel state is read on the client's own queue, where it cannot change during the read.
    EXPECT_TRUE(client->queue()->syncResult([&] { return client->isTunnelUp(); }));
    EXPECT_EQ(client->queue()->label(), "com.lantrel.usbmux." + std::to_string(phone.deviceID));
}

INSTANTIATE_TEST_SUITE_P(Codecs, USBMuxClientCodecTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "HEVC" : "H264"; });

// Repeated failures for the same reason are logged at attempts 1 and 10 and not in between, which
// is why exactly two lines are expected even after twelve attempts.
TEST_F(USBMuxClientTest, ClosedApplicationIsRetriedWithThrottledLinesUntilItOpens) {
    auto o = smallVideo();
    o.listening = false;
    startApp(o);
    makeClient()->start();

    const std::string refused = "QuorviMac: tunnel open failed: Connect refused (Number=3) ";
    ASSERT_TRUE(logs.waitForLine(refused + "(attempt 1) — retrying in 0.25s", 3s));
    ASSERT_TRUE(logs.waitForLine(refused + "(attempt 10) — retrying in 2.0s", 10s));
    EXPECT_EQ(logs.countContaining("tunnel open failed"), 2);
    // Attempts go on silently past the tenth.
    ASSERT_TRUE(pumpUntil([&] { return connectAttempts() >= 12; }));
    EXPECT_EQ(logs.countContaining("tunnel open failed"), 2);

    app->setListening(true);
    ASSERT_TRUE(pumpUntil([&] { return delegate->connects == 1; }));
    // The match keeps iterators into the matched string, so this copy of the lines must stay alive
    // for as long as m is read.
    const auto lines = logs.lines();
    std::smatch m;
    const std::regex established(
        "QuorviMac: tunnel established to port 2347 after ([0-9]+) failed attempt\\(s\\) "
        "\\(last: Connect refused \\(Number=3\\)\\)");
    auto it = std::find_if(lines.begin(), lines.end(),
                           [&](const auto& l) { return std::regex_match(l, m, established); });
    ASSERT_NE(it, lines.end());
    // Every attempt but the last one failed, so the number in the line is one less than the
    // attempts made. At least twelve had been made before the application began to listen.
    EXPECT_EQ(std::stoul(m[1].str()), connectAttempts() - 1);
    EXPECT_GE(std::stoul(m[1].str()), 12u);
}

TEST_F(USBMuxClientTest, ChangedReasonIsLoggedAtOnceAndStartResetsTheCount) {
    auto o = smallVideo();
    o.listening = false;
    startApp(o);
    makeClient()->start();
    ASSERT_TRUE(logs.waitForLine(
        "QuorviMac: tunnel open failed: Connect refused (Number=3) (attempt 1) — retrying in 0.25s", 3s));
    // Lets the count run past the first attempt, so that the line for the new reason appears in
    // the middle of a series and not at its start.
    ASSERT_TRUE(pumpUntil([&] { return connectAttempts() >= 3; }));

    // The daemon goes away: a new reason, logged at once with the running attempt number.
    daemon.stop();
    ASSERT_TRUE(
        logs.waitForContaining("QuorviMac: tunnel open failed: cannot open usbmuxd socket (cannot connect to UNIX:" +
                                   daemon.socketPath() + ": No such file or directory) (attempt ",
                               5s));
    // Restarted on the same socket path, so the client finds the daemon again without being told.
    auto started = daemon.start(daemon.socketPath());
    ASSERT_TRUE(started) << started.error();
    // The first attempt already left such a line, so the wait is for a second one: going back to
    // the old reason counts as a change too.
    ASSERT_TRUE(logs.waitForContaining("Connect refused (Number=3)", 5s, 2));

    // A new start begins again at attempt 1 and the shortest pause.
    client->stop();
    // Without the reset the attempt number would carry on from the earlier failures, and the line
    // with attempt 1 and 0.25s would not appear a second time.
    client->start();
    ASSERT_TRUE(logs.waitForLine(
        "QuorviMac: tunnel open failed: Connect refused (Number=3) (attempt 1) — retrying in 0.25s", 5s, 2));
}

// The pause doubles from 250 ms up to 2 s and then stays there; the repeated 2000 ms entries check
// that it stops growing.
TEST_F(USBMuxClientTest, RetryPausesFollowTheBackoffTable) {
    auto o = smallVideo();
    o.listening = false;
    startApp(o);
    makeClient(manualTime)->start();
    const std::chrono::milliseconds table[] = {250ms, 500ms, 1000ms, 2000ms, 2000ms, 2000ms};
    for (size_t i = 0; i < std::size(table); ++i) {
        SCOPED_TRACE("pause " + std::to_string(i));
        // The failed attempt leaves the next one waiting for the pause, and nothing else.
        ASSERT_TRUE(manualTime->waitForPending());
        // On the first pass one attempt has been made and the second waits 250 ms. Advancing the
        // clock by exactly that pause must bring the count to i + 2, here 2.
        EXPECT_EQ(connectAttempts(), i + 1);
        EXPECT_EQ(manualTime->untilNext(), scaled(table[i]));
        manualTime->advance(scaled(table[i]));
        ASSERT_TRUE(pumpUntil([&] { return connectAttempts() == i + 2; }));
    }
}

// Opening a tunnel is not enough to reset the back-off, or an application that accepts connections
// but sends nothing would be retried at the shortest pause for ever. Each pass lets the watchdog
// drop one silent tunnel and then checks that the pause has grown.
TEST_F(USBMuxClientTest, BackoffGrowsWhileTunnelsCarryNoDataAndResetsOnData) {
    auto o = smallVideo();
    o.silent = true;
    startApp(o);
    makeClient(manualTime)->start();
    const std::chrono::milliseconds table[] = {250ms, 500ms, 1000ms, 2000ms, 2000ms};
    for (size_t i = 0; i < std::size(table); ++i) {
        SCOPED_TRACE("pause " + std::to_string(i));
        // The silent tunnel is up with its watchdog waiting 3 s on the client's clock: a moment
        // short of that keeps it, the full period drops it.
        ASSERT_TRUE(manualTime->waitForPending());
        ASSERT_EQ(manualTime->untilNext(), scaled(3s));
        manualTime->advance(scaled(3s) - 1ms);
        // Lets the queue finish whatever the advance set off, so that a watchdog firing 1 ms early
        // would already be in the log when the lines are counted.
        client->queue()->sync([] {});
        EXPECT_EQ(logs.count("QuorviMac: tunnel dropped (watchdog: no data for 3s)"), i);
        manualTime->advance(1ms);
        ASSERT_TRUE(pumpUntil([&] {
            return size_t(logs.count("QuorviMac: tunnel dropped (watchdog: no data for 3s)")) == i + 1;
        }));
        // The next open waits for the pause.
        ASSERT_TRUE(manualTime->waitForPending());
        EXPECT_EQ(manualTime->untilNext(), scaled(table[i]));
        // Switched before the clock moves on, because the advance below opens the next tunnel, and
        // that one has to carry data from its start.
        if (i + 1 == std::size(table)) app->setSilent(false); // the next tunnel carries video
        manualTime->advance(scaled(table[i]));
    }

    // Data on a tunnel resets the back-off: the next drop is retried after the shortest pause.
    ASSERT_TRUE(pumpUntil([&] { return delegate->nalUnits() >= 3; }, 10s));
    app->dropConnections();
    ASSERT_TRUE(logs.waitForLine("QuorviMac: tunnel dropped (EOF)", 5s));
    client->queue()->sync([] {}); // the drop is handled: the tunnel's watchdog is gone
    ASSERT_TRUE(manualTime->waitForPending());
    EXPECT_EQ(manualTime->untilNext(), scaled(250ms));
    // Five silent tunnels and the one with video make six attempts. The seventh is still waiting,
    // because the clock has not been moved since the drop.
    EXPECT_EQ(connectAttempts(), std::size(table) + 1);
}

TEST_F(USBMuxClientTest, SilentTunnelIsDroppedByTheWatchdogAndReopened) {
    startApp(smallVideo());
    makeClient()->start();
    waitForVideo();
    app->setSilent(true);
    ASSERT_TRUE(logs.waitForLine("QuorviMac: tunnel dropped (watchdog: no data for 3s)", 5s));
    app->setSilent(false);
    ASSERT_TRUE(pumpUntil([&] { return delegate->disconnects == 1 && delegate->connects == 2; }));
    // The delegate's count includes the units of the first tunnel, so growth from here is what
    // proves that the second one delivers.
    const size_t before = delegate->nalUnits();
    ASSERT_TRUE(pumpUntil([&] { return delegate->nalUnits() > before + 3; }));
    // The whole line is matched, without the "after N failed attempt(s)" ending, so both tunnels
    // opened at their first try.
    EXPECT_EQ(logs.count("QuorviMac: tunnel established to port 2347"), 2);
}

TEST_F(USBMuxClientTest, DroppedConnectionIsReopenedAndStartsWithParameterSets) {
    startApp(smallVideo());
    makeClient()->start();
    waitForVideo();
    app->dropConnections();
    ASSERT_TRUE(logs.waitForLine("QuorviMac: tunnel dropped (EOF)", 5s));
    ASSERT_TRUE(pumpUntil([&] { return delegate->connects == 2 && delegate->disconnects == 1; }));
    // The second parameter sets come with the second tunnel: a decoder could not rely on the new
    // stream without them.
    ASSERT_TRUE(pumpUntil([&] { return client->configCount() == 2 && delegate->nalUnits() > 5; }));
    EXPECT_EQ(logs.countContaining("tunnel open failed"), 0);
}

TEST_F(USBMuxClientTest, ApplicationRestartIsRiddenOut) {
    startApp(smallVideo());
    makeClient()->start();
    waitForVideo();
    // The application is away for 1.5 s. With pauses of 0.25 s, 0.5 s and 1 s, the attempts fall
    // at roughly 0.25, 0.75 and 1.75 s after the drop, so the early ones are refused and a later
    // one succeeds.
    app->restart(std::chrono::duration_cast<std::chrono::milliseconds>(scaled(1500ms)));
    ASSERT_TRUE(logs.waitForLine("QuorviMac: tunnel dropped (EOF)", 5s));
    // The drop already took the first pause, so the first failure names the second.
    ASSERT_TRUE(logs.waitForLine(
        "QuorviMac: tunnel open failed: Connect refused (Number=3) (attempt 1) — retrying in 0.5s", 5s));
    ASSERT_TRUE(pumpUntil([&] { return delegate->connects == 2; }));
    ASSERT_TRUE(logs.waitForContaining("QuorviMac: tunnel established to port 2347 after ", 1s));
}

TEST_F(USBMuxClientTest, GarbageBeforeAFrameIsSkippedBytewise) {
    startApp(smallVideo());
    makeClient()->start();
    waitForVideo();
    // The parser moves on one byte at a time, so it reads 010203C0, 0203C0DE and 03C0DECA before
    // it meets the real magic C0DECAFE. That makes three lines, and the wait is for the last of
    // them.
    app->injectBytes({0x01, 0x02, 0x03});
    ASSERT_TRUE(logs.waitForLine("QuorviMac: wire desync (magic=0x03C0DECA), resyncing", 5s));
    EXPECT_EQ(logs.count("QuorviMac: wire desync (magic=0x010203C0), resyncing"), 1);
    EXPECT_EQ(logs.count("QuorviMac: wire desync (magic=0x0203C0DE), resyncing"), 1);
    EXPECT_EQ(logs.countContaining("wire desync"), 3);
    const int64_t before = client->naluCount() + client->configCount() + client->pingCount();
    ASSERT_TRUE(pumpUntil([&] { return client->naluCount() > before + 3; }));
    EXPECT_EQ(logs.countContaining("tunnel dropped"), 0);
}

// A frame whose header and payload come in separate arrivals: the read loop holds the start
// until the rest is there, losing and repeating nothing.
TEST_F(USBMuxClientTest, FramesArrivingInPiecesAreReassembled) {
    auto options = smallVideo();
    options.splitFrames = true;
    startApp(options);
    makeClient()->start();
    waitForVideo();
    const int64_t before = client->naluCount();
    ASSERT_TRUE(pumpUntil([&] { return client->naluCount() > before + 15; }, 10s));
    // A lost or repeated byte would put payload where the next header is expected, and that would
    // show up as a desync.
    EXPECT_EQ(logs.countContaining("wire desync"), 0);
    EXPECT_EQ(logs.countContaining("tunnel dropped"), 0);
}

TEST_F(USBMuxClientTest, ImplausibleLengthIsLoggedAndResynchronised) {
    startApp(smallVideo());
    makeClient()->start();
    waitForVideo();
    // The magic is valid, so only the length can give this header away: its last four bytes, 01 00
    // 00 01, are 16,777,217, one more than 16 MiB.
    std::vector<uint8_t> header{0xC0, 0xDE, 0xCA, 0xFE, 0, 0, 0, 1, 0, 0, 0, 0, 0x01, 0x00, 0x00, 0x01};
    app->injectBytes(header);
    ASSERT_TRUE(logs.waitForLine("QuorviMac: implausible frame length 16777217 — resyncing", 5s));
    // The next bytes of the resync are logged, then one line once the stream is found again.
    ASSERT_TRUE(logs.waitForLine("QuorviMac: wire resynced after skipping 16 bytes", 5s));
    // The search passes fifteen more wrong positions inside the injected header, but only two of
    // them are logged, so a long stretch of garbage does not flood the log.
    EXPECT_EQ(logs.countContaining("wire desync"), 2);
    const int64_t before = client->naluCount();
    ASSERT_TRUE(pumpUntil([&] { return client->naluCount() > before + 3; }));
}

TEST_F(USBMuxClientTest, StatusObjectsReachTheDelegateOnTheMainThread) {
    startApp(smallVideo());
    makeClient()->start();
    waitForVideo();
    EXPECT_TRUE(client->sendCommand("getStatus"));
    ASSERT_TRUE(pumpUntil([&] { return delegate->statuses().size() == 1; }));
    auto status = nlohmann::json::parse(delegate->statuses()[0]);
    EXPECT_EQ(status["facing"], "back");
    EXPECT_EQ(status["resolution"], "160x96");
}

TEST_F(USBMuxClientTest, DisconnectClosesWithoutRetrying) {
    startApp(smallVideo());
    makeClient()->start();
    waitForVideo();
    // disconnect() is run on the client's queue, whereas start() and stop() are called straight
    // from the test's thread.
    client->queue()->async([c = client] { c->disconnect(); });
    ASSERT_TRUE(pumpUntil([&] { return delegate->disconnects == 1; }));
    ASSERT_TRUE(pumpUntil([&] { return app->openConnections() == 0; })); // the phone sees the end
    const size_t attempts = connectAttempts();
    // Three times the longest retry pause, so a retry that was still scheduled would have shown up
    // as another attempt.
    pumpFor(std::chrono::duration_cast<std::chrono::milliseconds>(scaled(2000ms) * 3));
    EXPECT_EQ(connectAttempts(), attempts);
    EXPECT_EQ(delegate->connects, 1);
    EXPECT_EQ(logs.countContaining("tunnel dropped"), 0);
    EXPECT_FALSE(client->sendCommand("getStatus"));

    // start() opens it again.
    client->start();
    ASSERT_TRUE(pumpUntil([&] { return delegate->connects == 2; }));
}

// Holds the daemon's answer to the connect request until stop() has been handled, then lets it
// succeed. The client must close that connection without telling the delegate or logging it as
// established.
TEST_F(USBMuxClientTest, StopDuringAnOpenAttemptClosesTheLateSuccessSilently) {
    startApp(smallVideo());
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false;
    beforeAnswer = [&] {
        std::unique_lock<std::mutex> lock(m);
        entered = true;
        cv.notify_all();
        // The limit of 5 s keeps the daemon's side from blocking for ever if the test ends before
        // the release.
        cv.wait_for(lock, 5s, [&] { return release; });
    };
    makeClient()->start();
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return entered; }));
    }
    client->stop();
    // Makes sure the stop has taken effect before the answer is released; otherwise the success
    // could arrive while the tunnel was still wanted.
    client->queue()->sync([] {});
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    // The phone did serve one connection, so the late success really happened and was then closed.
    ASSERT_TRUE(pumpUntil([&] { return app->connectionsServed() == 1 && app->openConnections() == 0; }));
    pumpFor(std::chrono::duration_cast<std::chrono::milliseconds>(scaled(2000ms)));
    EXPECT_EQ(delegate->connects, 0);
    EXPECT_EQ(logs.countContaining("tunnel established"), 0);
    EXPECT_EQ(connectAttempts(), 1u);
}

TEST_F(USBMuxClientTest, DataReadBeforeACloseIsDiscardedByGeneration) {
    startApp(smallVideo());
    makeClient()->start();
    waitForVideo();
    // Hold the client's queue while the read loop posts more deliveries behind it, then close
    // the tunnel from that same task: the queued deliveries belong to the old generation.
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    int64_t atClose = -1;
    // The wait inside this task blocks the queue, so nothing posted after it can run until go is
    // set. The count is taken after the disconnect and before any of those deliveries get their
    // turn.
    client->queue()->async([&, c = client] {
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, 5s, [&] { return go; });
        c->disconnect();
        atClose = c->naluCount();
    });
    const int64_t sent = app->framesSent();
    ASSERT_TRUE(pumpUntil([&] { return app->framesSent() >= sent + 5; }));
    {
        std::lock_guard<std::mutex> lock(m);
        go = true;
    }
    cv.notify_all();
    // Runs behind the deliveries that piled up, so each has had its chance to be counted before
    // the totals are compared.
    client->queue()->sync([] {});
    // Still -1 if the task never ran, in which case the comparison below would mean nothing.
    EXPECT_GE(atClose, 0);
    EXPECT_EQ(client->naluCount(), atClose);
    EXPECT_EQ(logs.countContaining("tunnel dropped"), 0);
}

TEST_F(USBMuxClientTest, DelegateMayDisconnectWhileFramesAreCut) {
    startApp(smallVideo());
    makeClient();
    // Set before the start, so that the very first NAL unit triggers the disconnect from inside
    // the callback.
    delegate->onNALUnit = [](USBMuxClient& c) { c.disconnect(); };
    client->start();
    ASSERT_TRUE(pumpUntil([&] { return delegate->disconnects == 1; }));
    client->queue()->sync([] {});
    // Exactly one: units that had already arrived along with the first must not be handed over
    // once the delegate has closed the tunnel.
    EXPECT_EQ(delegate->nalUnits(), 1u);
    EXPECT_FALSE(client->queue()->syncResult([&] { return client->isTunnelUp(); }));
}

TEST_F(USBMuxClientTest, TunnelClosedCallbackRunsOnTheQueueForEachClose) {
    startApp(smallVideo());
    makeClient();
    std::atomic<int> closed{0};
    // Captures the queue as a plain pointer, so the callback stored in the client does not hold a
    // reference to the client's own queue.
    client->setOnTunnelClosed([&, q = client->queue().get()] {
        EXPECT_TRUE(q->isCurrent());
        ++closed;
    });
    client->start();
    waitForVideo();
    app->dropConnections();
    ASSERT_TRUE(pumpUntil([&] { return delegate->connects == 2; }));
    EXPECT_EQ(closed, 1);
    client->stop();
    ASSERT_TRUE(pumpUntil([&] { return delegate->disconnects == 2; }));
    // A close asked for through stop() is reported just like the drop by the peer before it.
    EXPECT_EQ(closed, 2);
}

// Detach (stop, then the owner lets go) leaves no thread, descriptor or timer behind.
class USBMuxClientCleanupTest : public USBMuxClientTestBed, public ::testing::WithParamInterface<bool> {};

// Runs once with a live tunnel and once between retries, since the two leave different things to
// clean up: open sockets and a relay in one case, a pending retry in the other.
TEST_P(USBMuxClientCleanupTest, StopLeavesNothingBehind) {
    const bool connected = GetParam();
    auto o = smallVideo();
    o.listening = connected;
    startApp(o);
    // The daemon closes a finished connection when it accepts the next one: a throwaway
    // request before each count leaves exactly one such connection open, before and after.
    auto settleDaemon = [] { USBMuxCodec::listMuxDevices(); };
    settleDaemon();
    const int fdsBefore = openDescriptorCount();
    const std::string descriptorsBefore = openDescriptors();
    ASSERT_EQ(clientQueueThreads(phone.deviceID), 0);

    makeClient()->start();
    if (connected) {
        waitForVideo();
    } else {
        // Two attempts show that the retry cycle is running when the stop comes.
        ASSERT_TRUE(pumpUntil([&] { return connectAttempts() >= 2; }));
    }
    EXPECT_EQ(clientQueueThreads(phone.deviceID), 2);
    client->stop();
    // Gives up the test's own reference; the client's threads can only be expected to end after
    // this.
    client.reset();
    const size_t attempts = connectAttempts();

    // A loaded machine (a sanitizer build beside a full test run) may take seconds to let the
    // tunnel's threads and the daemon's relay end.
    ASSERT_TRUE(pumpUntil(
        [&] {
            // Repeated on every poll, because the descriptor count matches the earlier one only
            // when the daemon is left with the same single finished connection.
            settleDaemon();
            return clientQueueThreads(phone.deviceID) == 0 && dispatch::GlobalQueue::busyWorkers() == 0 &&
                   openDescriptorCount() == fdsBefore && daemon.openRelayCount() == 0;
        },
        15s))
        << "threads " << clientQueueThreads(phone.deviceID) << ", busy workers "
        << dispatch::GlobalQueue::busyWorkers() << ", relays " << daemon.openRelayCount() << ", descriptors "
        << openDescriptors() << " (before " << descriptorsBefore << ")";
    // Twice the longest pause, which gives a leftover timer time to fire and be seen as a new
    // attempt.
    pumpFor(std::chrono::duration_cast<std::chrono::milliseconds>(scaled(2000ms) * 2));
    EXPECT_EQ(connectAttempts(), attempts); // no retry timer survived
    settleDaemon();
    EXPECT_EQ(openDescriptorCount(), fdsBefore);
}

INSTANTIATE_TEST_SUITE_P(States, USBMuxClientCleanupTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Connected" : "Connecting"; });

} // namespace
} // namespace qv::link::test
