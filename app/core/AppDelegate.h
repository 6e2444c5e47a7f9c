#pragma once

#include "app/core/ApplicationHost.h"
#include "app/core/StatusMenu.h"
#include "app/core/PhoneSession.h"
#include "app/extension-install/ExtensionInstaller.h"
#include "app/feed/CameraSinkWriter.h"
#include "app/link/USBMuxListener.h"
#include "app/link/USBMuxListenerDelegate.h"
#include "app/ui/model/PreviewWindowController.h"
#include "platform/log/Logger.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <vector>

namespace qv::dispatch {
class TimerSource;
class WorkItem;
}
namespace qv::sys {
class InstanceRegistration;
class UserDefaults;
}

namespace qv::core {

// The application's owner of long-lived objects and the only place where phones become
// sessions. Everything here runs on the main thread; the listener's reports arrive there,
// and the device-name lookup runs on the global pool and hops back.
class AppDelegate : public link::USBMuxListenerDelegate, public std::enable_shared_from_this<AppDelegate> {
public:
    static constexpr const char* kBundleIdentifier = "com.lantrel.QuorviMac";
    // Automatic relaunches made without the sink connecting since it last connected.
    static constexpr const char* kRelaunchCountKey = "SinkConnectAutoRelaunchCount";
    // How long sink discovery may take before a relaunch, and the relauncher's pause.
    static constexpr std::chrono::milliseconds kSinkConnectWatchdog{12000};
    static constexpr std::chrono::milliseconds kRelaunchDelay{900};
    // Phones served at once (each costs a session with a few threads): well above the
    // cameras the extension publishes; one line for each phone beyond it.
    static constexpr size_t kMaxPhones = 16;

    static std::shared_ptr<AppDelegate> create(ApplicationHost& host);
    ~AppDelegate() override;

    // Launch. Returns false when another instance runs: the exit line was logged and the
    // host asked to terminate, and nothing else was started.
    bool applicationDidFinishLaunching();
    // Termination, in order: timers, listener, sessions.
    void applicationWillTerminate();

    void listenerDidAttach(const link::USBMuxDevice& device) override;
    void listenerDidDetach(uint32_t deviceID) override;

    // The session that single-phone actions address: the selected one if still attached,
    // else the one attached first; nullptr with no phone.
    std::shared_ptr<PhoneSession> currentSession() const;
    // Selection follows the preview window made key.
    void selectDevice(uint32_t deviceID);

    // Once a second and whenever the menu's content changed: refreshes the menu and, every
    // fifth tick, logs one statistics line per phone and one for the control sink writer.
    void statusTick();

    // Menu actions (the menu's callbacks lead here). Show every phone's preview, or the
    // unbound one with no phone; flip and lock address currentSession().
    void showPreviews();
    void flipCamera();
    void toggleAEAFLock();
    void toggleAlwaysOnTop();
    // Keep on Top, from the menu or any preview's checkbox: stored once, applied to every
    // preview window, and shown by the menu item.
    void applyAlwaysOnTop(bool onTop);
    // Asks every phone's tunnel to disconnect; they stay down until connectAll() or until
    // their preview is shown.
    void disconnectAll();
    void connectAll();
    // Copies the bundle into the Applications folder, opens the copy and quits; running from
    // there already activates the extension again.
    void moveToApplications();
    // The menu, once launched (null before, and with a host without a user interface).
    StatusMenu* menuBar() const { return menuBar_.get(); }
    // The preview shown while no phone is attached.
    ui::PreviewWindowController& unboundPreview() const { return *preview_; }

    // The extension installer reported a state: start looking for the sink once the
    // extension is installed (relaunching when this process may not see it), else wait.
    void handleExtensionState(const extinstall::ExtensionInstaller::State& state);
    // Starts the control writer, the phone list and every session's writer; once per launch.
    void startSinkDiscovery();
    // Quits and opens the application again, unless the previous launch already did. True
    // when the relauncher started and termination was asked for.
    bool relaunch();
    bool sinkDiscoveryStarted() const { return sinkDiscoveryStarted_; }

    const std::map<uint32_t, std::shared_ptr<PhoneSession>>& sessions() const { return sessions_; }
    std::vector<std::shared_ptr<PhoneSession>> sessionsInOrder() const;
    int statusTicks() const { return statusTicks_; }
    link::USBMuxListener& listener() { return *listener_; }
    // The writer that watches for the camera extension and publishes the phone list.
    feed::CameraSinkWriter& controlSinkWriter() const { return *sinkWriter_; }
    extinstall::ExtensionInstaller& extensionInstaller() const { return *extensionInstaller_; }

    // "iPhone " + the serial's last four characters (the whole serial when shorter).
    static std::string provisionalName(const std::string& serial);

private:
    explicit AppDelegate(ApplicationHost& host);
    std::vector<int> otherInstances(const std::string& bundleID);
    void lookUpName(uint32_t deviceID, const std::string& provisional);
    void nameLookupFinished(uint32_t deviceID, const std::optional<std::string>& name);
    void pushPhoneList();
    void sinkWriterStateChanged(const feed::CameraSinkWriter::State& state);
    void sinkConnectWatchdogFired();
    void cancelSinkConnectWatchdog();
    void logStatistics(const std::vector<std::shared_ptr<PhoneSession>>& ordered);
    // Launch steps of the menu: creates it and connects its actions and the lines it shows.
    void installMenu();
    // Without a tray the preview windows carry the menu, so one is always shown: the first
    // phone's, or the unbound one while no phone is attached.
    void showTraylessPreview();
    // The menu's phone lines, dot, selected name and lock item, from the sessions.
    void updateMenu(const std::vector<std::shared_ptr<PhoneSession>>& ordered);

    ApplicationHost& host_;
    log::Logger log_{"com.lantrel.QuorviMac", "app"};
    std::shared_ptr<link::USBMuxListener> listener_;
    std::map<uint32_t, std::shared_ptr<PhoneSession>> sessions_;
    std::set<uint32_t> unserved_; // attached beyond kMaxPhones, or refused a thread
    int attachCounter_ = 0;
    std::optional<uint32_t> selectedDeviceID_;
    std::shared_ptr<dispatch::TimerSource> statusTimer_;
    int statusTicks_ = 0;
    std::unique_ptr<sys::InstanceRegistration> registration_;
    std::shared_ptr<feed::CameraSinkWriter> sinkWriter_;
    bool sinkDiscoveryStarted_ = false;
    std::shared_ptr<extinstall::ExtensionInstaller> extensionInstaller_;
    std::shared_ptr<dispatch::WorkItem> sinkConnectWatchdog_;
    std::shared_ptr<sys::UserDefaults> defaults_;
    std::shared_ptr<ui::PreviewWindowController> preview_;
    std::shared_ptr<StatusMenu> menuBar_;
    bool applyingAlwaysOnTop_ = false;
};

} // namespace qv::core
