// When the application starts looking for the virtual camera's sink, and when it quits and
// opens itself again because this process cannot see the sink. The application delegate runs
// in process with a test host; the bundle it reopens is a small script that leaves a mark.

#include "app/core/AppDelegate.h"
#include "platform/extmanager/OSSystemExtensionRequest.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/log/MemorySink.h"
#include "platform/sys/Timing.h"
#include "platform/sys/UserDefaults.h"
#include "tests/support/EnvScope.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <list>
#include <stdlib.h>

namespace qv::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using State = extinstall::ExtensionInstaller::State;

// Stands for the running process. terminate() only counts, so the test lives on and can tell a
// decision to quit from a decision to stay.
class TestHost : public ApplicationHost {
public:
    explicit TestHost(fs::path bundle) : bundle_(std::move(bundle)) {}
    std::string bundleIdentifier() const override { return {}; }
    std::string bundlePath() const override { return bundle_.string(); }
    int processIdentifier() const override { return ::getpid(); }
    void terminate() override { ++terminations; }
    int terminations = 0;

private:
    fs::path bundle_;
};

class SinkConnectionPolicyTest : public ::testing::Test {
protected:
    // The environment is set before any application is created, so settings, sockets and the
    // Applications folder all lie in the temporary directory. Each test thus begins without a
    // stored relaunch count.
    void SetUp() override {
        dispatch::MainQueue::shared().becomeMainThread();
        ASSERT_TRUE(temp_.ok());
        for (auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
                 {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                 {"QUORVI_CAMERA_SOCKET", (dir_ / "camera.sock").string()},
                 {"QUORVI_APPLICATIONS_DIR", (dir_ / "Applications").string()},
                 {"USBMUXD_SOCKET_ADDRESS", "UNIX:" + (dir_ / "no-usbmuxd.sock").string()}})
            env_.push_back(std::make_unique<qv::test::EnvScope>(name, value));
        // The folder name holds spaces and double quotes, so the reopening succeeds only if the
        // path reaches the new process unchanged.
        bundle_ = dir_ / "Quorvi \"test\" app" / "Quorvi.app";
        fs::create_directories(bundle_ / "Contents" / "MacOS");
        std::ofstream(bundle_ / "Contents" / "Info.plist")
            << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key>"
               "<string>QuorviMac</string></dict></plist>";
        // The temporary stream closes at the end of the statement, so the script is complete and
        // no longer open for writing when it is run. Its mark, the file "reopened", is what the
        // tests look for.
        std::ofstream(bundle_ / "Contents" / "MacOS" / "QuorviMac")
            << "#!/bin/sh\ntouch \"" << (dir_ / "reopened").string() << "\"\n";
        // A file made by ofstream has no execute permission; without this the script could not be
        // started.
        fs::permissions(bundle_ / "Contents" / "MacOS" / "QuorviMac", fs::perms::owner_all);
    }

    void TearDown() override {
        // This also reaches applications that a test has already ended itself, so
        // applicationWillTerminate() has to stand a second call.
        for (auto& app : apps_) app->applicationWillTerminate();
        apps_.clear();
    }

    // A host that lives as long as the test's applications (they use it until TearDown).
    TestHost& newHost() { return hosts_.emplace_back(bundle_); }

    // One launch of the application.
    std::shared_ptr<AppDelegate> launch(TestHost& host) {
        auto app = AppDelegate::create(host);
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(app->applicationDidFinishLaunching());
        apps_.push_back(app);
        return app;
    }

    // Opens the settings anew for each call and so reads what the application stored. The result
    // is empty when the settings cannot be opened.
    std::optional<int64_t> relaunchCount() {
        auto defaults = sys::UserDefaults::open(AppDelegate::kBundleIdentifier);
        return defaults ? (*defaults)->integerValue(AppDelegate::kRelaunchCountKey) : std::nullopt;
    }

    static bool pumpUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout = 5s) {
        return dispatch::MainQueue::shared().pumpUntil(predicate, timeout);
    }

    qv::test::TimeScaleScope timeScale_{0.02}; // the 12 s watchdog fires after 240 ms
    qv::test::TempDir temp_{"quorvi-policy"};
    const fs::path dir_ = temp_.path();
    std::vector<std::unique_ptr<qv::test::EnvScope>> env_;
    log::MemorySink logs;
    fs::path bundle_;
    // A list, because tests hold references to earlier hosts while later ones are added; a growing
    // vector would move its elements. Declared before apps_, it is also destroyed after them.
    std::list<TestHost> hosts_;
    std::vector<std::shared_ptr<AppDelegate>> apps_;
};

TEST_F(SinkConnectionPolicyTest, AnUnreachableSinkRelaunchesOnceAndNeverTwiceInARow) {
    TestHost& first = newHost();
    auto app = launch(first);
    EXPECT_FALSE(app->sinkDiscoveryStarted());
    app->handleExtensionState(State::installed());
    EXPECT_TRUE(app->sinkDiscoveryStarted());
    EXPECT_TRUE(logs.waitForLine("QuorviMac: extension installed — starting CMIO sink discovery", 1s));

    // No camera service answers: the watchdog relaunches through a separate process.
    ASSERT_TRUE(pumpUntil([&] { return first.terminations == 1; })) << "no relaunch";
    // The line names the nominal 12 s although the scaled wait is 12 × 0.02 = 0.24 s.
    EXPECT_TRUE(logs.waitForContaining("QuorviMac: sink still not connected 12s after extension installed (", 1s));
    EXPECT_TRUE(logs.waitForContaining(", camAuth=3) — relaunching", 1s));
    EXPECT_EQ(relaunchCount(), 1);
    // The script runs in a process of its own, so its mark may appear some time after terminate()
    // was counted.
    EXPECT_TRUE(pumpUntil([&] { return fs::exists(dir_ / "reopened"); }));

    // The relaunched copy cannot reach the sink either: it stays up and says why.
    app->applicationWillTerminate();
    TestHost& second = newHost();
    auto again = launch(second);
    again->handleExtensionState(State::installed());
    EXPECT_TRUE(pumpUntil([&] {
        return logs.count("QuorviMac: sink still not connected after prior relaunch — not relaunching again") == 1;
    }));
    // Both launches share one settings folder. The count of 1 left by the first is still there for
    // the second, which neither quits nor raises it.
    EXPECT_EQ(second.terminations, 0);
    EXPECT_EQ(relaunchCount(), 1);
}

TEST_F(SinkConnectionPolicyTest, InstallingAgainWhileDiscoveryRunsRelaunches) {
    TestHost& host = newHost();
    auto app = launch(host);
    app->handleExtensionState(State::installed());
    app->handleExtensionState(State::activating());
    EXPECT_EQ(host.terminations, 0); // other states change nothing once discovery started
    app->handleExtensionState(State::installed());
    EXPECT_TRUE(logs.waitForLine("QuorviMac: extension reinstalled mid-session — relaunching to reconnect sink", 1s));
    EXPECT_EQ(host.terminations, 1);
    // A count of one shows that the second installed state led to the relaunch and not to another
    // start of the discovery.
    EXPECT_EQ(logs.count("QuorviMac: extension installed — starting CMIO sink discovery"), 1);
    EXPECT_TRUE(pumpUntil([&] { return fs::exists(dir_ / "reopened"); }));
}

TEST_F(SinkConnectionPolicyTest, AReplacedExtensionRelaunchesOnceAndTheRelaunchedCopyStillLooksForTheSink) {
    // Plays the part of the extension manager: the delegate method is called directly with a
    // request that is not submitted, so the installer notes a replacement without any extension
    // being started. The installed state must come after that, since it is what makes the
    // application act on the note.
    auto replace = [](AppDelegate& app) {
        auto request = extmanager::OSSystemExtensionRequest::activationRequest(
            extinstall::ExtensionInstaller::kExtensionIdentifier, extmanager::OSSystemExtensionRequest::mainQueue());
        app.extensionInstaller().actionForReplacingExtension(*request, {}, {});
        ASSERT_TRUE(app.extensionInstaller().didReplaceExtension());
        app.handleExtensionState(State::installed());
    };
    TestHost& first = newHost();
    auto app = launch(first);
    replace(*app);
    EXPECT_TRUE(logs.waitForLine(
        "QuorviMac: extension was replaced this launch — relaunching so CMIO can see Quorvi", 1s));
    EXPECT_EQ(first.terminations, 1);
    // The relaunch takes the place of the discovery: this copy is about to quit, and the next one
    // does the looking.
    EXPECT_FALSE(app->sinkDiscoveryStarted());
    EXPECT_TRUE(pumpUntil([&] { return fs::exists(dir_ / "reopened"); }));
    app->applicationWillTerminate();

    // The new copy replaces the extension again (it is running); it may not relaunch, so it
    // stays and feeds the camera from here.
    TestHost& second = newHost();
    auto again = launch(second);
    // The same steps as in the first launch give the opposite result, because the settings now
    // hold the relaunch made before.
    replace(*again);
    EXPECT_EQ(second.terminations, 0);
    EXPECT_TRUE(again->sinkDiscoveryStarted());
}

TEST_F(SinkConnectionPolicyTest, AFailedRelauncherKeepsTheApplicationRunning) {
    // Added directly, because newHost() passes the bundle that works. Nothing exists at this path,
    // so there is no program to reopen.
    TestHost& host = hosts_.emplace_back(dir_ / "not-a-bundle");
    auto app = launch(host);
    app->relaunch();
    EXPECT_TRUE(logs.waitForContaining("QuorviMac: failed to schedule relaunch (", 1s));
    // Quitting has to depend on the relauncher having started; otherwise the application would be
    // gone with nothing left to open it again.
    EXPECT_EQ(host.terminations, 0);
}

} // namespace
} // namespace qv::core
