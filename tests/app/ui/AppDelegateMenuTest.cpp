// The application delegate with the real menu (offscreen platform): what the menu shows for
// a simulated phone that streams, the actions that reach the phone, Quit, and Move to
// Applications.
#include "app/core/AppDelegate.h"
#include "app/ui/MenuBarManager.h"
#include "app/ui/QtPreviewWindowSystem.h"
#include "app/ui/model/PreviewWindowSystem.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/log/MemorySink.h"
#include "platform/qt/QtMainQueue.h"
#include "tests/app/ui/QtTestApplication.h"
#include "tests/support/ChildProgram.h"
#include "tests/support/EnvScope.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QWidget>
#include <filesystem>
#include <fstream>

namespace qv::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives the delegate a real status menu but only records terminations and alerts, so Quit and
// failures can be checked without ending the test program or blocking on a dialog.
class MenuTestHost : public ApplicationHost {
public:
    explicit MenuTestHost(fs::path bundle) : bundle_(std::move(bundle)) {}
    std::string bundleIdentifier() const override { return {}; }
    std::string bundlePath() const override { return bundle_.string(); }
    int processIdentifier() const override { return ::getpid(); }
    void terminate() override { ++terminations; }
    std::shared_ptr<StatusMenu> makeStatusMenu() override {
        // Keeps a second reference, so the tests trigger actions on the very menu the delegate
        // updates.
        menu = ui::MenuBarManager::create(bundle_ / "Contents/MacOS/QuorviMac", false);
        return menu;
    }
    // Forwarded to the real manager, so a test can read the resulting policy back from it.
    void updateActivationPolicy(bool activate) override { ui::MenuBarManager::updateActivationPolicy(activate); }
    void showAlert(AlertStyle style, const std::string& message, const std::string& details) override {
        // Joins both texts with "|" so that one comparison covers the alert's message and its
        // details.
        alerts.push_back({style, message + "|" + details});
    }

    int terminations = 0;
    std::shared_ptr<ui::MenuBarManager> menu;
    std::vector<std::pair<AlertStyle, std::string>> alerts;

private:
    fs::path bundle_;
};

class AppDelegateMenuTest : public ::testing::Test {
protected:
    // The order matters: Qt needs its application object before any widget exists, and the window
    // system and environment must be in place before launch() creates the delegate.
    void SetUp() override {
        test::qtApplication();
        // The delegate's tasks wait for pumpUntil here; the preview windows are real.
        dispatch::MainQueue::shared().becomeMainThread();
        ui::PreviewWindowSystem::install(std::make_shared<ui::QtPreviewWindowSystem>());
        ASSERT_TRUE(temp_.ok());
        // Points settings, sockets and the Applications folder into the temporary directory, away
        // from the user's own. The Applications path holds a space and double quotes on purpose,
        // so a move that quotes paths badly fails.
        for (auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
                 {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                 {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
                 {"QUORVI_CAMERA_SOCKET", (dir_ / "camera.sock").string()},
                 {"QUORVI_APPLICATIONS_DIR", (dir_ / "Appl \"ications\"").string()},
                 {"USBMUXD_SOCKET_ADDRESS", "UNIX:" + (dir_ / "usbmuxd.sock").string()}})
            environment_.push_back(std::make_unique<qv::test::EnvScope>(name, value));
        // A runtime directory is meant to be accessible to its owner alone, so it gets mode 0700.
        fs::create_directories(dir_ / "run");
        fs::permissions(dir_ / "run", fs::perms::owner_all);
        // Spaces, a backslash and single quotes test the source path of a move in the same way.
        bundle_ = makeBundle(dir_ / "Down loads \\ 'x'/Quorvi.app");
    }

    // The delegate was created with a reference to the host, so it is shut down and released
    // first. It is null if the test never launched or failed between two launches.
    void TearDown() override {
        if (app_) app_->applicationWillTerminate();
        app_.reset();
        host_.reset();
        ui::PreviewWindowSystem::install(nullptr);
        // Other widget tests of this program run the main queue on the Qt event loop.
        qt::QtMainQueue::install();
    }

    // A bundle whose program leaves a mark with the path it was started as.
    fs::path makeBundle(const fs::path& bundle) {
        fs::create_directories(bundle / "Contents/MacOS");
        std::ofstream(bundle / "Contents/Info.plist")
            << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key>"
               "<string>QuorviMac</string></dict></plist>";
        // The script writes $0 without a newline, so the file's content can be compared directly
        // with the path that was started. The temporary stream closes at the end of the statement,
        // so the script is complete before it can run.
        std::ofstream(bundle / "Contents/MacOS/QuorviMac")
            << "#!/bin/sh\nprintf '%s' \"$0\" > \"" << (dir_ / "opened").string() << "\"\n";
        fs::permissions(bundle / "Contents/MacOS/QuorviMac", fs::perms::owner_all);
        return bundle;
    }

    // Before a second launch in one test, app_ must be reset: assigning host_ destroys the host
    // that the old delegate still refers to.
    void launch(const fs::path& bundle) {
        host_ = std::make_unique<MenuTestHost>(bundle);
        app_ = AppDelegate::create(*host_);
        ASSERT_TRUE(app_->applicationDidFinishLaunching());
    }

    // Reads each action's visible flag, which holds although the menu itself is never opened.
    std::vector<std::string> visibleTexts() const {
        std::vector<std::string> out;
        for (QAction* a : host_->menu->menu()->actions())
            if (a->isVisible() && !a->isSeparator()) out.push_back(a->text().toStdString());
        return out;
    }
    // Compares whole titles, so "Disconnect" is not found in a longer text.
    bool shows(const std::string& text) const {
        auto texts = visibleTexts();
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }
    // The delegate's queued tasks run while this pumps, so a result that depends on them has to be
    // awaited here and not by sleeping.
    static bool pumpUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout = 10s) {
        return dispatch::MainQueue::shared().pumpUntil(predicate, timeout);
    }

    log::MemorySink logs;
    qv::test::TempDir temp_{"quorvi-appmenu"};
    // Initialised from temp_, which must stay declared above it.
    const fs::path dir_ = temp_.path();
    fs::path bundle_;
    // Lives until the fixture is destroyed, so the redirected paths still hold while TearDown
    // shuts the delegate down.
    std::vector<std::unique_ptr<qv::test::EnvScope>> environment_;
    std::unique_ptr<MenuTestHost> host_;
    std::shared_ptr<AppDelegate> app_;
};

TEST_F(AppDelegateMenuTest, AStreamingPhoneFillsTheMenuAndItsActionsReachThePhone) {
    // Listens on the same socket path that SetUp put into the environment, so the delegate finds
    // this phone by its normal route.
    test::ChildProgram sim(test::builtProgram("quorvi-sim"),
                           {"--socket", (dir_ / "usbmuxd.sock").string(), "--phone", "Desk iPhone:00008101000A6F70",
                            "--size", "320x180", "--fps", "15"});
    ASSERT_TRUE(sim.started());
    launch(bundle_);
    const auto& items = host_->menu->items();
    EXPECT_EQ(items.sinkLine->text().toStdString(), "Virtual camera: waiting for extension…");
    EXPECT_FALSE(items.flipItem->isEnabled());

    // Only the beginning is compared because the measured rate after "@" varies. The size in it is
    // the one given to the simulator.
    ASSERT_TRUE(pumpUntil([&] { return items.statusLine->text().startsWith("📱 Desk iPhone — 320×180 @ "); }))
        << items.statusLine->text().toStdString() << "\n" << sim.transcript();
    EXPECT_TRUE(host_->menu->isConnected());
    EXPECT_TRUE(shows("Disconnect"));
    EXPECT_TRUE(items.flipItem->isEnabled());
    EXPECT_EQ(items.flipItem->text(), "Flip Camera");

    // Triggering runs the action at once, so its log line is checked without pumping. The command
    // still has to reach the other process, so that side is awaited.
    items.flipItem->trigger();
    EXPECT_EQ(logs.count("QuorviMac: menu Flip Camera [Desk iPhone] → sendCommand ok=true"), 1);
    EXPECT_TRUE(sim.waitForContaining("\"cmd\":\"flipCamera\"", 5s));

    items.lockItem->trigger();
    EXPECT_EQ(items.lockItem->text(), "AE/AF Lock ✓");
    EXPECT_TRUE(app_->currentSession()->aeafLocked());
    EXPECT_EQ(logs.count("QuorviMac: menu AE/AF Lock [Desk iPhone] locked=true ok=true"), 1);
    EXPECT_TRUE(sim.waitForContaining("\"locked\":true", 5s));
    // Called directly to refresh the menu now; the refresh must not reset the lock's title.
    app_->statusTick();
    EXPECT_EQ(items.lockItem->text(), "AE/AF Lock ✓") << "the tick keeps the session's lock";

    items.disconnectItem->trigger();
    // The menu changes to disconnected only through the main queue, hence the pumping.
    ASSERT_TRUE(pumpUntil([&] { return !host_->menu->isConnected(); }));
    EXPECT_FALSE(shows("Disconnect"));

    items.quitItem->trigger();
    EXPECT_EQ(host_->terminations, 1);
}

TEST_F(AppDelegateMenuTest, TwoPhonesTitleTheFlipItemWithTheSelectedOne) {
    launch(bundle_);
    // Phones are announced straight to the delegate, without a daemon. Their names come from the
    // serial's last four characters: "AAAA0001" becomes "iPhone 0001".
    app_->listenerDidAttach({1, "AAAA0001"});
    app_->listenerDidAttach({2, "BBBB0002"});
    EXPECT_EQ(host_->menu->items().previewItem->text(), "Show Previews…");
    // With two phones the title says which one the action is for; the first attached stays
    // selected until another is chosen.
    EXPECT_EQ(host_->menu->items().flipItem->text(), "Flip Camera (iPhone 0001)");
    app_->selectDevice(2);
    EXPECT_EQ(host_->menu->items().flipItem->text(), "Flip Camera (iPhone 0002)");
    EXPECT_EQ(host_->menu->extraPhoneItems().size(), 1);
    // The selected phone leaves, so the selection returns to the first. With one phone left the
    // title needs no name.
    app_->listenerDidDetach(2);
    EXPECT_EQ(host_->menu->items().flipItem->text(), "Flip Camera");
    EXPECT_EQ(host_->menu->extraPhoneItems().size(), 0);

    // Show Preview… brings up each phone's preview, in attach order.
    host_->menu->items().previewItem->trigger();
    EXPECT_TRUE(app_->sessions().at(1)->preview().isWindowVisible());
    EXPECT_EQ(app_->sessions().at(1)->preview().cascadeIndex, 0);
    EXPECT_FALSE(app_->unboundPreview().isWindowVisible());
}

TEST_F(AppDelegateMenuTest, KeepOnTopIsStoredAndAppliedToEveryPreview) {
    launch(bundle_);
    app_->listenerDidAttach({1, "AAAA0001"});
    EXPECT_FALSE(host_->menu->items().alwaysOnTopItem->isChecked());
    host_->menu->items().alwaysOnTopItem->trigger();
    EXPECT_TRUE(host_->menu->items().alwaysOnTopItem->isChecked());
    EXPECT_TRUE(app_->unboundPreview().alwaysOnTop());
    EXPECT_TRUE(app_->sessions().at(1)->preview().alwaysOnTop());
    // A new launch starts from the stored value.
    app_->applicationWillTerminate();
    app_.reset();
    launch(bundle_);
    EXPECT_TRUE(host_->menu->items().alwaysOnTopItem->isChecked());
}

TEST_F(AppDelegateMenuTest, WithoutATrayTheUnboundPreviewOpensAtLaunchWithTheMenuInItsMenuBar) {
    launch(bundle_);
    EXPECT_FALSE(host_->menu->inSystemTray());
    EXPECT_EQ(logs.count("QuorviMac: no system tray on this desktop — the menu is in the preview window's menu bar"), 1);
    ASSERT_TRUE(app_->unboundPreview().isWindowVisible());
    // Looks the window up among Qt's top-level widgets by object name; hidden previews are skipped
    // because they may carry the same name.
    QWidget* window = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->objectName() == "qv.preview") window = w;
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(ui::MenuBarManager::activationPolicy(), ui::MenuBarManager::ActivationPolicy::regular);
    auto* bar = window->findChild<QMenuBar*>();
    ASSERT_NE(bar, nullptr);
    std::vector<std::string> titles;
    for (QAction* a : bar->actions()) titles.push_back(a->text().toStdString());
    EXPECT_EQ(titles, (std::vector<std::string>{"Quorvi", "Window", "Status"}));
    // Compares pointers: the menu bar must hold the same menu object, not a copy whose actions
    // could fall out of step.
    EXPECT_EQ(bar->actions()[2]->menu(), host_->menu->menu()) << "the status menu itself, with its actions";

    // Each key the window answers is there once (two alike would trigger neither).
    std::vector<QKeySequence> keys;
    // Gathers the shortcuts of all main menus and checks each against those already seen.
    // Widget-only shortcuts are left out, as they act only while their own widget has the focus.
    for (QMenu* menu : ui::MenuBarManager::mainMenus())
        for (QAction* a : menu->actions())
            if (!a->shortcut().isEmpty() && a->shortcutContext() != Qt::WidgetShortcut) {
                EXPECT_EQ(std::count(keys.begin(), keys.end(), a->shortcut()), 0) << a->text().toStdString();
                keys.push_back(a->shortcut());
            }
    EXPECT_EQ(std::count(keys.begin(), keys.end(), QKeySequence(Qt::CTRL | Qt::Key_Q)), 1);

    // Its Quit ends the application through the delegate.
    host_->menu->items().quitItem->trigger();
    EXPECT_EQ(host_->terminations, 1);
}

TEST_F(AppDelegateMenuTest, WithoutATrayAnAttachedPhonesPreviewReplacesTheUnboundOne) {
    launch(bundle_);
    ASSERT_TRUE(app_->unboundPreview().isWindowVisible());
    app_->listenerDidAttach({1, "AAAA0001"});
    // This reference belongs to session 1 and is not used after that phone is detached below.
    auto& phone = app_->sessions().at(1)->preview();
    EXPECT_TRUE(phone.isWindowVisible()) << "the phone's own preview, to stream into";
    EXPECT_FALSE(app_->unboundPreview().isWindowVisible());
    // A second phone leaves the first one's window where it is.
    app_->listenerDidAttach({2, "BBBB0002"});
    EXPECT_TRUE(phone.isWindowVisible());
    EXPECT_FALSE(app_->sessions().at(2)->preview().isWindowVisible());
    // The first goes: the second one's preview keeps the menu in reach; then the unbound one.
    app_->listenerDidDetach(1);
    EXPECT_TRUE(app_->sessions().at(2)->preview().isWindowVisible());
    app_->listenerDidDetach(2);
    EXPECT_TRUE(app_->unboundPreview().isWindowVisible());
}

TEST_F(AppDelegateMenuTest, KeepOnTopFromOnePreviewsBoxReachesEveryPreviewAndTheMenu) {
    launch(bundle_);
    app_->listenerDidAttach({1, "AAAA0001"});
    app_->listenerDidAttach({2, "BBBB0002"});
    auto& first = app_->sessions().at(1)->preview();
    auto& second = app_->sessions().at(2)->preview();
    first.show();
    second.show();
    // Goes on and then off, so a value that was already set cannot pass for one that was carried
    // over.
    for (bool on : {true, false}) {
        // Calls the controller's handler directly; the other phone's preview, the unbound one, the
        // stored setting and the menu must all follow.
        first.alwaysOnTopToggled(on); // its checkbox
        EXPECT_EQ(second.alwaysOnTop(), on);
        EXPECT_EQ(app_->unboundPreview().alwaysOnTop(), on);
        EXPECT_EQ(ui::PreviewWindowController::storedAlwaysOnTop(), on);
        EXPECT_EQ(host_->menu->items().alwaysOnTopItem->isChecked(), on);
    }
}

TEST_F(AppDelegateMenuTest, DisconnectedPhonesAreOfferedConnectAndComeBackWithTheirPreview) {
    launch(bundle_);
    app_->listenerDidAttach({1, "AAAA0001"});
    // Held across the disconnect, which leaves the session in place: the menu can offer Connect
    // only because the phone is still known.
    auto session = app_->sessions().at(1);
    EXPECT_FALSE(host_->menu->items().connectItem->isVisible());
    host_->menu->items().disconnectItem->trigger();
    EXPECT_TRUE(session->disconnectedByUser());
    EXPECT_EQ(session->statusLine(), "⏸ iPhone 0001 — disconnected");
    EXPECT_TRUE(host_->menu->items().connectItem->isVisible());
    host_->menu->items().connectItem->trigger();
    EXPECT_FALSE(session->disconnectedByUser());
    EXPECT_FALSE(host_->menu->items().connectItem->isVisible());
    // Showing the previews asks a disconnected phone back too.
    session->disconnectByUser();
    host_->menu->items().previewItem->trigger();
    EXPECT_FALSE(session->disconnectedByUser());
    // One line for the Connect item and one for showing the previews.
    EXPECT_EQ(logs.count("QuorviMac: [iPhone 0001] connecting again"), 2);
}

TEST_F(AppDelegateMenuTest, MoveToApplicationsCopiesOpensTheCopyAndQuits) {
    const fs::path apps = std::getenv("QUORVI_APPLICATIONS_DIR");
    // An older copy with a leftover directory: if the move merged the bundles instead of replacing
    // the old one, "stale" would survive.
    fs::create_directories(apps / "Quorvi.app/stale");
    launch(bundle_);
    app_->moveToApplications();
    EXPECT_TRUE(host_->alerts.empty());
    EXPECT_FALSE(fs::exists(apps / "Quorvi.app/stale"));
    EXPECT_TRUE(fs::exists(apps / "Quorvi.app/Contents/MacOS/QuorviMac"));
    // The host only counts the termination, so the test lives on to wait for the opened copy.
    EXPECT_EQ(host_->terminations, 1);
    // The shell creates the file before printf writes to it, so the file's existence alone is not
    // enough and its size is checked too.
    ASSERT_TRUE(pumpUntil([&] { return fs::exists(dir_ / "opened") && fs::file_size(dir_ / "opened") > 0; }));
    std::ifstream in(dir_ / "opened");
    std::string opened((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The path must be the copy's, with its space and quotes intact, and not that of the bundle
    // the move started from.
    EXPECT_EQ(opened, (apps / "Quorvi.app/Contents/MacOS/QuorviMac").string());
}

TEST_F(AppDelegateMenuTest, RunningFromApplicationsActivatesTheExtensionAgain) {
    const fs::path apps = std::getenv("QUORVI_APPLICATIONS_DIR");
    // The bundle already lies in the Applications folder, so a move has nothing to copy: it asks
    // for the extension again and neither opens a copy nor quits.
    launch(makeBundle(apps / "Quorvi.app"));
    EXPECT_EQ(logs.count("QuorviMac: submitted camera extension activation request"), 1);
    app_->moveToApplications();
    EXPECT_EQ(logs.count("QuorviMac: already running from " + apps.string()), 1);
    EXPECT_EQ(logs.count("QuorviMac: submitted camera extension activation request"), 2);
    EXPECT_EQ(host_->terminations, 0);
}

TEST_F(AppDelegateMenuTest, AFailedMoveShowsTheAlertWithItsReasonAndKeepsRunning) {
    const fs::path apps = std::getenv("QUORVI_APPLICATIONS_DIR");
    fs::create_directories(dir_ / "bin");
    std::ofstream(dir_ / "bin/cp") << "#!/bin/sh\necho 'cp: Permission denied' >&2\nexit 1\n";
    std::ofstream(dir_ / "bin/pkexec") << "#!/bin/sh\necho 'Error executing command as another user: Request dismissed' >&2\nexit 126\n";
    fs::permissions(dir_ / "bin/cp", fs::perms::owner_all);
    fs::permissions(dir_ / "bin/pkexec", fs::perms::owner_all);
    {
        // Puts the fake cp ahead of the real one while the rest of PATH stays usable by the
        // scripts. Both variables are restored at the end of the block, before the checks.
        qv::test::EnvScope path("PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH"));
        qv::test::EnvScope pkexec("QUORVI_PKEXEC", (dir_ / "bin/pkexec").string());
        launch(bundle_);
        app_->moveToApplications();
    }
    ASSERT_EQ(host_->alerts.size(), 1u);
    EXPECT_EQ(host_->alerts[0].first, ApplicationHost::AlertStyle::warning);
    // The details end with pkexec's message, the last attempt's, and not with the earlier one from
    // cp.
    EXPECT_EQ(host_->alerts[0].second,
              "Couldn’t move Quorvi|Please drag Quorvi.app into the Applications folder, then open it from there.\n\n"
              "Error executing command as another user: Request dismissed");
    EXPECT_EQ(host_->terminations, 0);
    // A failed move must leave nothing behind at the destination.
    EXPECT_FALSE(fs::exists(apps / "Quorvi.app"));
}

} // namespace
} // namespace qv::core
