// The simulator's phone applications behind its daemon, as the tunnel client meets them: in
// process, and as the quorvi-sim program.

#include "app/link/TunnelFrame.h"
#include "app/link/USBMuxCodec.h"
#include "tests/app/link/USBMuxClientTestBed.h"
#include "tests/support/ChildProgram.h"
#include "tools/quorvi-sim/SimConsole.h"
#include "tools/quorvi-sim/SimPhoneAppCommands.h"
#include "tools/quorvi-sim/SimPhoneApps.h"

#include <filesystem>

namespace qv::link::test {
namespace {

// Exercises the simulator's phone applications behind a simulated usbmuxd in two ways. One test
// runs them inside this process, drives them with console commands and opens raw tunnels to them
// through USBMuxCodec. The other launches quorvi-sim as a child, sends it commands of the same
// kind and watches a USBMuxClient through its log lines and a recording delegate. There, each
// command's effect is awaited before the next is sent, so the faults cannot overlap.
class TunnelSimulatorTest : public USBMuxClientTestBed {};

TEST_F(TunnelSimulatorTest, EachPhoneHasItsOwnApplicationDrivenFromTheConsole) {
    sim::SimPhoneApp::Options o = smallVideo();
    sim::SimPhoneApps apps(o);
    apps.registerWith(daemon);
    sim::SimConsole console(-1, nullptr);
    sim::SimPhoneAppCommands::install(console, apps);
    const auto other = daemon.attach("Other iPhone");

    EXPECT_EQ(console.execute("app close \"Test iPhone\""), "the application of \"Test iPhone\" is closed");
    auto refused = USBMuxCodec::openTunnel(phone.deviceID, 2347, 3);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Connect refused (Number=3)");

    // Opening the second phone while the first is refused shows that closing acts on the named
    // phone alone.
    auto open = USBMuxCodec::openTunnel(other.deviceID, 2347, 3);
    ASSERT_TRUE(open.ok()) << open.error();
    uint8_t header[16];
    // Frames follow a 16-byte header, and a new connection begins with the parameter sets, so the
    // very first header must already name them.
    ASSERT_TRUE(open->readExactly(header, 16));
    EXPECT_EQ(TunnelFrame::readHeader(header).magic, TunnelFrame::kMagic);
    EXPECT_EQ(TunnelFrame::readHeader(header).type, TunnelFrame::kTypeH264ParameterSets);

    console.execute("app open \"Test iPhone\"");
    auto reopened = USBMuxCodec::openTunnel(phone.deviceID, 2347, 3);
    EXPECT_TRUE(reopened.ok());
    open->close();
    reopened->close();
    daemon.stop();
}

TEST(TunnelSimulatorProgramTest, ClientRidesOutTheProgramsApplicationFaults) {
    const std::string program = qv::test::builtProgram("quorvi-sim");
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "quorvi-sim is not built";
    // The product's timing: a 3 s watchdog, which a program still starting its encoder on a
    // loaded machine does not trip as it would a shortened one.
    qv::test::TimeScaleScope timeScale(1);
    dispatch::MainQueue::shared().becomeMainThread();
    log::MemorySink logs;
    qv::test::TempDir temp("quorvi-tunnel");
    ASSERT_TRUE(temp.ok());
    const std::string socket = (temp / "usbmuxd.sock").string();

    // Starting with the application closed makes the client's first attempt a certain refusal,
    // which the first awaited line depends on.
    qv::test::ChildProgram sim(program, {"--socket", socket, "--phone", "Sim Phone:SER-1", "--app-closed",
                                         "--size", "160x96", "--codec", "hevc"});
    ASSERT_TRUE(sim.waitForLine("USBMUXD_SOCKET_ADDRESS=UNIX:" + socket, 10s)) << sim.transcript();
    qv::test::MuxAddressScope address("UNIX:" + socket);

    auto delegate = std::make_shared<RecordingDelegate>();
    auto client = USBMuxClient::create(1);
    client->setDelegate(delegate);
    client->start();
    EXPECT_TRUE(logs.waitForLine(
        "QuorviMac: tunnel open failed: Connect refused (Number=3) (attempt 1) — retrying in 0.25s", 5s));

    sim.send("app open\n");
    EXPECT_TRUE(dispatch::MainQueue::shared().pumpUntil(
        [&] { return delegate->connects == 1 && delegate->nalUnits() >= 3; }, 10s))
        << sim.transcript();
    auto units = delegate->units();
    ASSERT_FALSE(units.empty());
    EXPECT_TRUE(units.front().isHEVC);

    // The two garbage bytes A5 A5 and the first half of the next frame's magic, C0 DE, are read as
    // one word: 0xA5A5C0DE.
    sim.send("app garbage 2\n");
    EXPECT_TRUE(logs.waitForContaining("QuorviMac: wire desync (magic=0xA5A5C0DE), resyncing", 5s));

    sim.send("app drop\n");
    EXPECT_TRUE(logs.waitForLine("QuorviMac: tunnel dropped (EOF)", 5s));
    EXPECT_TRUE(dispatch::MainQueue::shared().pumpUntil([&] { return delegate->connects == 2; }, 10s));

    // The client is stopped and its queue drained before the program quits; otherwise the
    // program's exit would look like one more drop to retry.
    client->stop();
    client->queue()->sync([] {});
    client.reset();
    sim.send("quit\n");
    EXPECT_EQ(sim.waitForExit(10s), 0);
}

} // namespace
} // namespace qv::link::test
