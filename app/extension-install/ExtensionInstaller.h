#pragma once

#include "app/extension-install/ExtensionInstallerState.h"
#include "platform/extmanager/OSSystemExtensionRequestDelegate.h"
#include "platform/dispatch/TimerSource.h"
#include "platform/log/Logger.h"

#include <chrono>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qv::extinstall {

// Activates the camera extension through the extension manager and turns the outcome into
// a small state machine with a menu line per state; opens the System Settings page where
// the user approves extensions.
//
// Main thread only: activate() and openSettings() are called there, and the manager calls
// the delegate operations there (the request names the main queue). onStateChange runs
// synchronously after every assignment of the state, with the new value (also when it
// equals the old one).
class ExtensionInstaller : public extmanager::OSSystemExtensionRequestDelegate,
                           public std::enable_shared_from_this<ExtensionInstaller> {
public:
    using State = ExtensionInstallerState;

    static constexpr const char* kExtensionIdentifier = "com.lantrel.QuorviMac.Extension";

    static std::shared_ptr<ExtensionInstaller> create();

    const State& state() const { return state_; }
    std::function<void(const State&)> onStateChange;
    // An installed extension was replaced during the current activation.
    bool didReplaceExtension() const { return didReplaceExtension_; }

    // Submits the activation request (state activating first). Once installed, the installer
    // keeps watch (every kWatchInterval): an extension that stops being active (its supervisor
    // was killed) is activated again, with the line "QuorviMac: camera extension is no longer
    // running — activating it again".
    void activate();
    // The current activation was started by that watch, not by the application.
    bool isReactivation() const { return reactivation_; }

    static constexpr std::chrono::seconds kWatchInterval{1};

    // Opens the first settings page of the running system's list that the workspace opens.
    static void openSettings();
    // The settings pages tried for a system major version, in order.
    static std::vector<std::string> settingsPages(int majorVersion);

    // The manager's questions and reports.
    extmanager::OSSystemExtensionReplacementAction
    actionForReplacingExtension(const extmanager::OSSystemExtensionRequest& request,
                                const extmanager::OSSystemExtensionProperties& existing,
                                const extmanager::OSSystemExtensionProperties& replacement) override;
    void requestNeedsUserApproval(const extmanager::OSSystemExtensionRequest& request) override;
    void didFinishWithResult(const extmanager::OSSystemExtensionRequest& request,
                             extmanager::OSSystemExtensionRequestResult result) override;
    void didFailWithError(const extmanager::OSSystemExtensionRequest& request,
                          const extmanager::OSSystemExtensionError& error) override;

private:
    ExtensionInstaller();
    void setState(State state);
    void submitActivation();
    void watchActiveExtension();

    State state_;
    bool didReplaceExtension_ = false;
    bool reactivation_ = false;
    std::shared_ptr<dispatch::TimerSource> watch_;
    log::Logger logger_;
};

} // namespace qv::extinstall
