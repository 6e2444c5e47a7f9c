// One phone's pipeline against the simulator's daemon and phone application, in process: the
// real tunnel client, decoder and frame counter behind a PhoneSession.

#include "app/core/PhoneSession.h"
#include "app/link/USBMuxCodec.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/dispatch/ThreadName.h"
#include "platform/log/MemorySink.h"
#include "platform/sys/Timing.h"
#include "tests/support/EnvScope.h"
#include "tests/support/TempDir.h"
#include "tools/quorvi-sim/SimPhoneApps.h"
#include "tools/quorvi-sim/SimUsbmuxd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdlib.h>
#include <thread>

namespace qv::core {
namespace {

using namespace std::chrono_literals;

// Reads the name of every thread of this process from /proc and counts those that match a label.
// Linux keeps at most 15 characters of a thread name, so the labels go through the same shortening
// first; a full label would match nothing. Two labels that shorten to one name still count a
// thread once.
int threadsNamed(const std::vector<std::string>& labels) {
    std::vector<std::string> names;
    for (auto& l : labels) names.push_back(dispatch::ThreadName::shortened(l));
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(e.path() / "comm");
        std::string name;
        std::getline(comm, name);
        n += std::find(names.begin(), names.end(), name) != names.end();
    }
    return n;
}

// The directory iterator holds a descriptor of its own while it walks, and that one is counted
// too. The number is therefore one too high, which does not matter as long as two results of this
// function are compared with each other.
int openDescriptorCount() {
    int n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Text for a failure message, each descriptor with what it points to. The error code overload
// keeps a link that cannot be read from throwing: such an entry shows an empty target.
std::string openDescriptors() {
    std::string out;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        out += e.path().filename().string() + "=" + std::filesystem::read_symlink(e.path(), ec).string() + " ";
    }
    return out;
}

class PhoneSessionTest : public ::testing::Test {
protected:
    // The order matters: the daemon's address exists only after start(), so the scope that points
    // the mux client at it comes after that, and the phone is attached last, when its application
    // is already registered.
    void SetUp() override {
        dispatch::MainQueue::shared().becomeMainThread();
        ASSERT_TRUE(temp_.ok());
        sim::SimPhoneApp::Options o;
        // The tests rely on these values: pictures start 180 lines high, 640x360 is there to
        // switch to, and 30 frames a second is the middle of the range accepted for the measured
        // rate.
        o.camera.resolutions = {"320x180", "640x360"};
        o.camera.resolution = "320x180";
        o.camera.frameRate = "30";
        apps_ = std::make_unique<sim::SimPhoneApps>(o);
        auto started = daemon_.start((temp_ / "usbmuxd.sock").string());
        ASSERT_TRUE(started) << started.error();
        apps_->registerWith(daemon_);
        address_.emplace(daemon_.socketAddress());
        phone_ = daemon_.attach("Desk iPhone", "00008030-001A2B3C4D5E6F70");
    }

    // The session goes first, while the daemon and the phone application it talks to still run. A
    // test may have dropped session_ already, hence the check.
    void TearDown() override {
        if (session_) session_->stop();
        session_.reset();
        daemon_.stop();
        apps_->stop();
    }

    // The fixture keeps a second reference in session_, so letting go of the returned pointer does
    // not end the session. A further call overwrites session_ without stopping the session it
    // held; the caller stops that one first.
    std::shared_ptr<PhoneSession> makeSession() {
        session_ = PhoneSession::create(phone_.deviceID, phone_.serial, "iPhone 6F70", 1);
        session_->onChange = [this](PhoneSession&) { ++changes_; };
        return session_;
    }

    // SetUp made the test's thread the main thread, so work sent to the main queue runs only while
    // this pumps. A plain sleep would leave that work waiting and the predicate unchanged.
    static bool pumpUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout = 10s) {
        return dispatch::MainQueue::shared().pumpUntil(predicate, timeout);
    }

    std::shared_ptr<sim::SimPhoneApp> app() { return apps_->app("Desk iPhone"); }

    // An entry without a "cmd" key reads as an empty name and matches no command asked for here.
    size_t commandsNamed(const std::string& name) {
        size_t n = 0;
        for (auto& c : app()->commands()) n += c.value("cmd", "") == name;
        return n;
    }

    // Members are destroyed in reverse order: the session goes before the simulator, and the time
    // scale and the folder with the daemon's socket outlast both.
    qv::test::TimeScaleScope timeScale_{0.1};
    qv::test::TempDir temp_{"quorvi-session"};
    std::optional<qv::test::MuxAddressScope> address_;
    log::MemorySink logs;
    sim::SimUsbmuxd daemon_;
    std::unique_ptr<sim::SimPhoneApps> apps_;
    sim::SimUsbmuxd::Phone phone_;
    std::shared_ptr<PhoneSession> session_;
    int changes_ = 0;
};

TEST_F(PhoneSessionTest, StatusLineFollowsTheStreamFromClosedApplicationToDecodedPictures) {
    app()->setListening(false);
    auto session = makeSession();
    EXPECT_EQ(session->statusLine(), "⏳ iPhone 6F70 — open Quorvi on the iPhone");
    EXPECT_EQ(session->preview().title(), "Quorvi Preview — iPhone 6F70");
    session->start();
    // Waiting for the refusal makes the next check mean something: isConnected() would also be
    // false if no attempt had been made yet.
    ASSERT_TRUE(logs.waitForContaining("tunnel open failed: Connect refused (Number=3) (attempt 1)", 5s));
    EXPECT_FALSE(session->isConnected());

    app()->setListening(true);
    ASSERT_TRUE(pumpUntil([&] { return session->isConnected(); }));
    EXPECT_TRUE(logs.waitForLine("QuorviMac: [iPhone 6F70] iPhone stream connected", 1s));
    // One getStatus from the session, one from its preview.
    ASSERT_TRUE(app()->waitForCommands(2, 5s));
    EXPECT_EQ(commandsNamed("getStatus"), 2u);

    ASSERT_TRUE(pumpUntil([&] { return session->decoder().width() > 0; }));
    EXPECT_EQ(session->decoder().height(), 180);
    // Forty pictures at 30 a second take about 1.3 s, and the rate is awaited as well because it
    // still reads 0 until it has been measured.
    ASSERT_TRUE(pumpUntil([&] { return session->decoder().decodedCount() >= 40 && session->roundedFPS() > 0; }));
    const std::string line = session->statusLine();
    // rfind with position 0 tests for a prefix. The rate after the @ varies from run to run and is
    // checked as a range below: 30 plus or minus 20 percent, so 24 to 36.
    EXPECT_EQ(line.rfind("📱 iPhone 6F70 — 320×180 @ ", 0), 0u) << line;
    EXPECT_GE(session->roundedFPS(), 24);
    EXPECT_LE(session->roundedFPS(), 36);
    EXPECT_GT(session->preview().pictureFeed().displayedFrames(), 0);
    EXPECT_GT(changes_, 0);
}

TEST_F(PhoneSessionTest, LockFromStatusIsClearedWhenTheTunnelDropsAndTheDecoderIsReset) {
    auto session = makeSession();
    session->start();
    ASSERT_TRUE(pumpUntil([&] { return session->isConnected() && session->decoder().width() > 0; }));
    EXPECT_FALSE(session->aeafLocked());

    EXPECT_TRUE(session->sendCommand(ui::CameraCommand::setAEAFLock(true)));
    // The result of sendCommand says nothing about the phone's state, so the test waits until the
    // session itself reads locked.
    ASSERT_TRUE(pumpUntil([&] { return session->aeafLocked(); })) << "the phone's status never said locked";
    // The phone offers its own crop, so the preview is in digital crop mode.
    EXPECT_TRUE(session->preview().digitalZoomAvailable());

    bool disconnectedSeen = false;
    // The flag becomes true only if the session already reads as disconnected when the callback
    // runs; a callback made too early would leave it false and the wait below would fail.
    session->onDisconnected = [&](PhoneSession& s) { disconnectedSeen = !s.isConnected(); };
    app()->setListening(false); // no reconnection until the checks below are done
    app()->dropConnections();
    ASSERT_TRUE(pumpUntil([&] { return disconnectedSeen; }));
    EXPECT_TRUE(logs.waitForLine("QuorviMac: [iPhone 6F70] iPhone stream disconnected", 1s));
    EXPECT_FALSE(session->aeafLocked());
    EXPECT_FALSE(session->preview().digitalZoomAvailable());
    EXPECT_FALSE(session->preview().isConnected());
    // The decoder forgot its session: the size reads 0 until new parameter sets arrive.
    EXPECT_TRUE(pumpUntil([&] { return session->decoder().width() == 0; }));
    // And the client reconnects by itself once the application listens again.
    app()->setListening(true);
    EXPECT_TRUE(pumpUntil([&] { return session->isConnected(); }));
}

TEST_F(PhoneSessionTest, PreviewCommandsGoThroughTheTunnelAndAreLoggedWithTheirResult) {
    auto session = makeSession();
    // Before the tunnel is up nothing can be sent.
    session->preview().onCommand(ui::CameraCommand::flipCamera());
    EXPECT_TRUE(logs.waitForLine("QuorviMac: [iPhone 6F70] preview cmd=flipCamera ok=false", 1s));

    session->start();
    ASSERT_TRUE(pumpUntil([&] { return session->isConnected(); }));
    session->preview().onCommand(ui::CameraCommand::setResolution("640x360"));
    EXPECT_TRUE(logs.waitForLine("QuorviMac: [iPhone 6F70] preview cmd=setResolution ok=true", 1s));
    // The log line tells that the command was sent; the decoder's new width shows that the phone
    // acted on it.
    ASSERT_TRUE(pumpUntil([&] { return session->decoder().width() == 640; }));

    session->preview().onDigitalCrop(ui::DigitalCrop{2.0, 0.25, 0.75});
    ASSERT_TRUE(pumpUntil([&] { return commandsNamed("setDigitalCrop") == 1; }));
    for (auto& c : app()->commands()) {
        if (c.value("cmd", "") != "setDigitalCrop") continue;
        // The fallback 0.0 differs from all three expected values, so a missing key fails the
        // test.
        EXPECT_DOUBLE_EQ(c.value("zoom", 0.0), 2.0);
        EXPECT_DOUBLE_EQ(c.value("cx", 0.0), 0.25);
        EXPECT_DOUBLE_EQ(c.value("cy", 0.0), 0.75);
    }
}

TEST_F(PhoneSessionTest, RenamingChangesTitleAndMenuLineButNotTheCameraLabel) {
    auto session = makeSession();
    session->rename("Desk\tiPhone\n");
    // The inner tab has become a space and the newline at the end is gone, so a name from a phone
    // cannot break the title or the menu line.
    EXPECT_EQ(session->name(), "Desk iPhone");
    EXPECT_EQ(session->preview().title(), "Quorvi Preview — Desk iPhone");
    EXPECT_EQ(session->statusLine(), "⏳ Desk iPhone — open Quorvi on the iPhone");
    EXPECT_EQ(session->sink().label(), "iPhone 6F70");
    EXPECT_EQ(session->sink().deviceUID(), PhoneSession::sinkDeviceUID("00008030-001A2B3C4D5E6F70"));
    // The camera's identity ignores the serial's case.
    EXPECT_EQ(PhoneSession::sinkDeviceUID("00008030-001a2b3c4d5e6f70"),
              PhoneSession::sinkDeviceUID("00008030-001A2B3C4D5E6F70"));
}

TEST_F(PhoneSessionTest, StopReturnsOnlyOnceTheDecoderHasFinishedWhatItHeld) {
    auto session = makeSession();
    session->start();
    ASSERT_TRUE(pumpUntil([&] { return session->isConnected() && session->decoder().decodedCount() > 3; }));
    // A decode that is still running when the session stops, as a 2160p picture may be. The
    // flags are shared so that a stop() returning early fails the test without the task
    // writing into its finished frame.
    auto running = std::make_shared<std::atomic<bool>>(false);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    session->decoder().queue()->async([running, finished] {
        *running = true;
        std::this_thread::sleep_for(200ms);
        *finished = true;
    });
    // The stop must meet a task that has begun. If it were merely queued, the test could not tell
    // waiting for running work from the treatment of work not yet started.
    ASSERT_TRUE(pumpUntil([&] { return running->load(); }, 5s));
    session->stop();
    EXPECT_TRUE(finished->load()) << "stop() returned while the decoder's queue still ran";
}

TEST_F(PhoneSessionTest, StoppingAStreamingSessionLeavesNoThreadOrDescriptorBehind) {
    // The simulated daemon closes a finished connection when it accepts the next one: a
    // throwaway request before each count leaves exactly one such connection open.
    auto settleDaemon = [] { link::USBMuxCodec::listMuxDevices(); };
    settleDaemon();
    // Process-wide helpers (timers, the camera service's I/O loop) start on first use and
    // stay: a first session, made and dropped, starts them before anything is counted.
    makeSession()->stop();
    session_.reset();
    dispatch::MainQueue::shared().asyncAfter(1ms, [] {});
    // The predicate is never true, so this pumps for the full 5 ms and the 1 ms timer above gets
    // to fire before the counts are taken.
    pumpUntil([] { return false; }, 5ms);
    const int descriptorsBefore = openDescriptorCount();
    const std::string descriptorsBeforeText = openDescriptors();
    const std::vector<std::string> labels{"com.lantrel.usbmux." + std::to_string(phone_.deviceID),
                                          "com.lantrel.usbmux.write", "com.lantrel.decoder"};
    const int threadsBefore = threadsNamed(labels);
    {
        auto session = makeSession();
        session->start();
        ASSERT_TRUE(pumpUntil([&] { return session->isConnected() && session->decoder().decodedCount() > 3; }));
        session->stop();
        // Two references have to go: the fixture's here and the local one at the closing brace.
        // Only then is the session destroyed, and the counts below can fall back.
        session_.reset();
    }
    EXPECT_TRUE(pumpUntil([&] { return threadsNamed(labels) == threadsBefore; }, 5s));
    EXPECT_TRUE(pumpUntil(
        [&] {
            // Each try sends a fresh throwaway request, because the daemon closes a finished
            // connection only on the next accept. The simulator runs in this process, so its
            // descriptors are part of the count too.
            settleDaemon();
            return openDescriptorCount() == descriptorsBefore && daemon_.openRelayCount() == 0;
        },
        5s))
        << openDescriptors() << " before: " << descriptorsBeforeText << " relays " << daemon_.openRelayCount();
}

} // namespace
} // namespace qv::core
