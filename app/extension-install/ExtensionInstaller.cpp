/*
 * Requests activation of the camera extension and turns the manager's answers into states handed
 * to onStateChange. activate() and the watch timer both go through submitActivation(), and the
 * delegate methods later set the state that follows. A completed request starts the watch, which
 * submits a new request once the extension is no longer active, so the cycle can repeat. Opening
 * the settings pages is separate and touches none of this state.
 */
#include "app/extension-install/ExtensionInstaller.h"

#include "platform/extmanager/ExtensionBundle.h"
#include "platform/extmanager/MainBundle.h"
#include "platform/extmanager/OSSystemExtensionManager.h"
#include "platform/extmanager/OSSystemExtensionRequest.h"
#include "platform/extmanager/SystemVersion.h"
#include "platform/extmanager/Workspace.h"
#include "platform/sys/Timing.h"

#include <filesystem>

namespace qv::extinstall {

namespace {

constexpr const char* kSettingsScheme = "x-apple.systempreferences:";

// The label is joined directly to "domain=", so it has to bring its own trailing space.
std::string rawError(const char* label, const extmanager::OSSystemExtensionError& error) {
    return std::string("QuorviMac: ") + label + "domain=" + error.domain() +
           " code=" + std::to_string(error.code()) + " desc=" + error.localizedDescription() +
           " userInfo=" + error.userInfoDescription();
}

} // namespace

// Shared ownership is required: weak_from_this() supplies both the request's delegate and the
// watch's link to the installer, and would be empty without it.
std::shared_ptr<ExtensionInstaller> ExtensionInstaller::create() {
    return std::shared_ptr<ExtensionInstaller>(new ExtensionInstaller());
}

ExtensionInstaller::ExtensionInstaller() : logger_("com.lantrel.QuorviMac", "app") {}

// The state is stored before the callback, so state() agrees with the argument. That argument
// refers to state_ itself, so a handler that triggers another state change sees the value change
// under it.
void ExtensionInstaller::setState(State state) {
    state_ = std::move(state);
    if (onStateChange) onStateChange(state_);
}

// The flag is settled before submitActivation(), whose first state change already lets an observer
// ask isReactivation().
void ExtensionInstaller::activate() {
    reactivation_ = false;
    submitActivation();
}

void ExtensionInstaller::watchActiveExtension() {
    // An earlier timer is cancelled so that two watches never submit side by side.
    if (watch_) watch_->cancel();
    // The installer owns the timer, so a strong capture here would keep both alive.
    std::weak_ptr<ExtensionInstaller> weak = weak_from_this();
    watch_ = dispatch::TimerSource::createOnMain({.interval = sys::Timing::scaled(kWatchInterval)}, [weak] {
        auto self = weak.lock();
        // In any other state a tick does nothing, which avoids a second request while one is still
        // being answered.
        if (!self || self->state_.kind() != State::Kind::installed) return;
        if (extmanager::OSSystemExtensionManager::isActive(kExtensionIdentifier)) return;
        // The watch ends before the new request, and only a completed result starts another. If
        // the reactivation fails or needs a reboot, watching stays off until a later activation
        // completes.
        self->watch_->cancel();
        self->logger_.standard("QuorviMac: camera extension is no longer running — activating it again");
        self->reactivation_ = true;
        self->submitActivation();
    });
    watch_->start();
}

void ExtensionInstaller::submitActivation() {
    if (watch_) watch_->cancel();
    // Cleared ahead of the state change, so that an observer of activating does not read the
    // previous activation's answer.
    didReplaceExtension_ = false;
    setState(State::activating());

    // Without a bundle path, the folder of the executable stands in as the application's location.
    auto bundle = extmanager::MainBundle::path();
    const std::filesystem::path application = bundle ? *bundle : extmanager::MainBundle::executableFolder();
    const auto extension = extmanager::ExtensionBundle::locationInApplication(application, kExtensionIdentifier);
    // The error code overload does not throw, and a failed lookup counts as absent. The result
    // goes only into the log: the request is submitted either way, and the manager decides.
    std::error_code ec;
    const bool present = std::filesystem::exists(extension, ec);
    logger_.standard("QuorviMac: activate() app=" + application.string() +
                     " extension present=" + (present ? "true" : "false"));

    auto request = extmanager::OSSystemExtensionRequest::activationRequest(
        kExtensionIdentifier, extmanager::OSSystemExtensionRequest::mainQueue());
    // Set before submission, so that no answer can arrive without a receiver.
    request->setDelegate(weak_from_this());
    extmanager::OSSystemExtensionManager::shared().submitRequest(request);
    logger_.standard("QuorviMac: submitted camera extension activation request");
}

// The first entry is the preferred page and the second its fallback. Version 14 gives the privacy
// extension page, then the older security page; version 15 gives the login items page, then the
// privacy extension page.
std::vector<std::string> ExtensionInstaller::settingsPages(int majorVersion) {
    const std::string scheme = kSettingsScheme;
    if (majorVersion < 15)
        return {scheme + "com.apple.settings.PrivacySecurity.extension",
                scheme + "com.apple.preference.security?General"};
    return {scheme + "com.apple.LoginItems-Settings.extension",
            scheme + "com.apple.settings.PrivacySecurity.extension"};
}

void ExtensionInstaller::openSettings() {
    for (const auto& page : settingsPages(extmanager::SystemVersion::majorVersion())) {
        auto url = extmanager::Workspace::url(page);
        // A page that yields no URL is passed over, and the first one that opens ends the search.
        // If none opens, the caller is not told.
        if (!url) continue;
        if (extmanager::Workspace::openURL(*url)) return;
    }
}

extmanager::OSSystemExtensionReplacementAction
ExtensionInstaller::actionForReplacingExtension(const extmanager::OSSystemExtensionRequest&,
                                                const extmanager::OSSystemExtensionProperties& existing,
                                                const extmanager::OSSystemExtensionProperties& replacement) {
    // The versions are logged but not compared, so an equal or older replacement is accepted too.
    logger_.standard("QuorviMac: replacing extension " + existing.bundleShortVersion + " (" +
                     existing.bundleVersion + ") with " + replacement.bundleShortVersion + " (" +
                     replacement.bundleVersion + ")");
    // Recorded before the request finishes, so that an observer of installed can already ask
    // didReplaceExtension().
    didReplaceExtension_ = true;
    return extmanager::OSSystemExtensionReplacementAction::replace;
}

void ExtensionInstaller::requestNeedsUserApproval(const extmanager::OSSystemExtensionRequest&) {
    logger_.standard("QuorviMac: camera extension needs user approval in System Settings");
    // An intermediate state: the result or error of the same request later replaces it.
    setState(State::needsApproval());
}

void ExtensionInstaller::didFinishWithResult(const extmanager::OSSystemExtensionRequest&,
                                             extmanager::OSSystemExtensionRequestResult result) {
    switch (result) {
    case extmanager::OSSystemExtensionRequestResult::willCompleteAfterReboot:
        logger_.standard("QuorviMac: camera extension will complete after reboot");
        // No watch is started here, since its ticks act only in the installed state.
        setState(State::needsReboot());
        return;
    case extmanager::OSSystemExtensionRequestResult::completed:
        logger_.standard("QuorviMac: camera extension request completed");
        setState(State::installed());
        watchActiveExtension();
        return;
    }
    setState(State::installed());
}

void ExtensionInstaller::didFailWithError(const extmanager::OSSystemExtensionRequest&,
                                          const extmanager::OSSystemExtensionError& error) {
    // Both errors are logged in full before being reduced to a short reason; only one level of
    // underlying error is followed.
    logger_.standard(rawError("extension request raw error: ", error));
    if (const auto& underlying = error.underlyingError())
        logger_.standard(rawError("underlying: ", *underlying));

    std::string reason;
    // Codes have meaning only within their domain, so a foreign error is described by its text
    // instead of being matched against the cases below.
    if (error.domain() != extmanager::kOSSystemExtensionErrorDomain) {
        reason = error.localizedDescription();
    } else {
        switch (error.code()) {
        case extmanager::OSSystemExtensionErrorMissingEntitlement:
            reason = "app lacks system-extension entitlement";
            break;
        case extmanager::OSSystemExtensionErrorUnsupportedParentBundleLocation:
            // A wrong location has its own state rather than a failure reason, so this case logs
            // for itself and returns before the common ending.
            setState(State::needsApplications());
            logger_.standard(
                "QuorviMac: camera extension request failed: unsupported parent bundle location (not "
                "in /Applications)");
            return;
        case extmanager::OSSystemExtensionErrorExtensionNotFound:
            reason = "extension bundle missing from app";
            break;
        case extmanager::OSSystemExtensionErrorCodeSignatureInvalid:
            reason = "code signature invalid";
            break;
        case extmanager::OSSystemExtensionErrorValidationFailed:
            reason = "validation failed: " + error.localizedDescription();
            break;
        case extmanager::OSSystemExtensionErrorAuthorizationRequired:
            reason = "authorization required";
            break;
        default:
            // Keeps the number beside the text: code 42 described as "Busy" reads "Busy (code
            // 42)".
            reason = error.localizedDescription() + " (code " + std::to_string(error.code()) + ")";
            break;
        }
    }
    logger_.standard("QuorviMac: camera extension request failed: " + reason);
    setState(State::failed(reason));
}

} // namespace qv::extinstall
