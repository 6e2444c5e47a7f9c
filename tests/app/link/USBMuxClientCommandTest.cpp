#include "tests/app/link/USBMuxClientTestBed.h"

namespace qv::link::test {
namespace {

class USBMuxClientCommandTest : public USBMuxClientTestBed {
protected:
    // A command whose frame is large enough that a peer that stops reading fills the socket
    // buffers after a few.
    static CommandParams bulky() { return {{"padding", std::string(128 * 1024, 'x')}}; }
};

TEST_F(USBMuxClientCommandTest, WithoutTunnelNothingIsQueued) {
    makeClient();
    EXPECT_FALSE(client->sendCommand("getStatus"));
    EXPECT_EQ(appLines(), std::vector<std::string>{
                              "QuorviMac: sendCommand failed (tunnel down?) cmd=getStatus bytes=25"});
    EXPECT_EQ(client->pendingControlWrites(), 0);
}

TEST_F(USBMuxClientCommandTest, UnencodableCommandIsRefused) {
    startApp(smallVideo());
    makeClient()->start();
    waitForVideo();
    EXPECT_FALSE(client->sendCommand("setZoom", {{"factor", std::numeric_limits<double>::quiet_NaN()}}));
    EXPECT_EQ(logs.count("QuorviMac: sendCommand JSON encode failed cmd=setZoom"), 1);
}

TEST_F(USBMuxClientCommandTest, CommandsReachThePhoneAsJSONInOrder) {
    startApp(smallVideo());
    makeClient()->start();
    waitForVideo();
    EXPECT_TRUE(client->sendCommand("getStatus"));
    EXPECT_TRUE(client->sendCommand("setDigitalCrop", {{"zoom", 2.0}, {"cx", 0.25}, {"cy", 0.75}}));
    EXPECT_TRUE(client->sendCommand("setAEAFLock", {{"locked", true}}));
    EXPECT_TRUE(client->sendCommand("selectLens", {{"lensID", std::string("tele")}}));
    ASSERT_TRUE(app->waitForCommands(4, 5s));
    auto commands = app->commands();
    EXPECT_EQ(commands[0], (nlohmann::json{{"v", 1}, {"cmd", "getStatus"}}));
    EXPECT_EQ(
        commands[1],
        (nlohmann::json{{"v", 1}, {"cmd", "setDigitalCrop"}, {"zoom", 2.0}, {"cx", 0.25}, {"cy", 0.75}}));
    EXPECT_EQ(commands[2]["locked"], true);
    EXPECT_EQ(commands[3]["lensID"], "tele");
    EXPECT_EQ(logs.count("QuorviMac: sendCommand queued cmd=getStatus bytes=25"), 1);
    // The phone applied them.
    ASSERT_TRUE(pumpUntil([&] { return app->camera().lensID() == "tele" && app->camera().aeafLocked(); }));
    ASSERT_TRUE(pumpUntil([&] { return client->pendingControlWrites() == 0; }));
}

TEST_F(USBMuxClientCommandTest, CommandsMayComeFromManyThreadsAtOnce) {
    startApp(smallVideo());
    makeClient()->start();
    waitForVideo();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 4; ++i)
                client->sendCommand("setFocusPoint", {{"x", t / 4.0}, {"y", i / 4.0}});
        });
    }
    for (auto& t : threads)
        t.join();
    ASSERT_TRUE(app->waitForCommands(16, 5s));
    for (auto& c : app->commands())
        EXPECT_EQ(c["cmd"], "setFocusPoint"); // whole frames, never interleaved
    EXPECT_EQ(logs.countContaining("control write"), 0);
}

TEST_F(USBMuxClientCommandTest, PeerNotReadingGetsAtMostSixteenThenTheTunnelIsDropped) {
    auto o = smallVideo();
    o.readsCommands = false;
    startApp(o);
    // The write deadline runs on the test's clock: the stalled writes wait until it is moved,
    // however long queueing the commands takes.
    makeClient(manualTime)->start();
    waitForVideo();

    int queued = 0;
    bool refused = false;
    for (int i = 0; i < 64 && !refused; ++i) {
        if (client->sendCommand("bulky", bulky())) {
            ++queued;
        } else {
            refused = true;
        }
        EXPECT_LE(client->pendingControlWrites(), 16);
    }
    ASSERT_TRUE(refused);
    const auto lines = logs.lines();
    auto it = std::find(lines.begin(), lines.end(),
                        "QuorviMac: control write refused — 16 already pending (peer not reading?)");
    ASSERT_NE(it, lines.end());
    ASSERT_NE(it + 1, lines.end());
    EXPECT_EQ(*(it + 1), "QuorviMac: sendCommand failed (tunnel down?) cmd=bulky bytes=" +
                             std::to_string(ControlCommand::encodeJSON("bulky", bulky())->size()));
    EXPECT_GE(queued, 16);
    EXPECT_EQ(logs.countContaining("control write failed"), 0);

    // The write that cannot finish within the deadline drops the tunnel; the reconnection
    // back-off takes over. The writer takes its deadline from the clock when its stalling
    // write begins, which on a loaded machine can be after the clock was first moved: move it
    // again until that write has timed out.
    const std::string timedOut = "QuorviMac: control write failed (errno 110: Connection timed out) — dropping tunnel";
    bool dropped = false;
    for (int attempt = 0; attempt < 5 && !dropped; ++attempt) {
        manualTime->advance(scaled(2000ms));
        dropped = logs.waitForLine(timedOut, 3s);
    }
    ASSERT_TRUE(dropped);
    // The line comes before the drop is handled: until then the tunnel's watchdog is the item
    // waiting on the clock, and moving the clock to it would leave the retry pause unpassed.
    client->queue()->sync([] {});
    ASSERT_TRUE(manualTime->waitForPending());
    ASSERT_EQ(manualTime->untilNext(), scaled(250ms));
    manualTime->advance(manualTime->untilNext());
    ASSERT_TRUE(pumpUntil([&] { return delegate->disconnects == 1 && delegate->connects == 2; }));
    ASSERT_TRUE(pumpUntil([&] { return client->pendingControlWrites() == 0; }));
    client->queue()->sync([] {}); // the failures of the closed tunnel's writes were handled
    EXPECT_EQ(logs.countContaining("control write failed"), 1); // the others were of the closed tunnel
    EXPECT_TRUE(client->sendCommand("getStatus"));
}

TEST_F(USBMuxClientCommandTest, WriteFailuresOfAReplacedTunnelAreIgnored) {
    auto o = smallVideo();
    o.readsCommands = false;
    startApp(o);
    makeClient(manualTime)->start(); // the stalled writes never time out
    waitForVideo();
    // Writes stall against the peer; the tunnel is closed and reopened under them.
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(client->sendCommand("bulky", bulky()));
    client->queue()->async([c = client] {
        c->disconnect();
        c->start();
    });
    ASSERT_TRUE(pumpUntil([&] { return delegate->connects == 2; }));
    // Every stalled write failed against the closed socket and reported it to the queue.
    ASSERT_TRUE(pumpUntil([&] { return client->pendingControlWrites() == 0; }));
    client->queue()->sync([] {});
    dispatch::MainQueue::shared().pump();
    EXPECT_EQ(logs.countContaining("control write failed"), 0);
    EXPECT_EQ(logs.countContaining("tunnel dropped"), 0);
    EXPECT_TRUE(client->queue()->syncResult([&] { return client->isTunnelUp(); }));
    EXPECT_EQ(delegate->disconnects, 1);
}

} // namespace
} // namespace qv::link::test
