#include "platform/extmanager/OSSystemExtensionManager.h"

#include "platform/camera/CameraServiceAddress.h"
#include "platform/codesign/BuildSigning.h"
#include "platform/codesign/StaticCode.h"
#include "platform/extmanager/ApplicationsFolder.h"
#include "platform/extmanager/CameraServiceProbe.h"
#include "platform/extmanager/ExtensionBundle.h"
#include "platform/extmanager/ExtensionSupervisor.h"
#include "platform/extmanager/MainBundle.h"
#include "platform/sys/ProcessSpawner.h"
#include "platform/sys/Timing.h"

#include <algorithm>
#include <thread>

namespace qv::extmanager {

namespace {

using namespace std::chrono_literals;
using Request = std::shared_ptr<OSSystemExtensionRequest>;

// The signature of the bundle, checked strictly against "anchor, identifier, team"; the
// failure as the underlying error of OSSystemExtensionErrorCodeSignatureInvalid.
std::optional<OSSystemExtensionError> checkSignature(const std::filesystem::path& bundle,
                                                     const std::string& identifier) {
    using namespace qv::codesign;
    CodeSignStatus status;
    auto code = StaticCode::atPath(bundle);
    if (!code) {
        status = code.error();
    } else {
        const auto requirement =
            Requirement::anchorIdentifierTeam(identifier, BuildSigning::teamIdentifier());
        status = code->checkValidity(kSecCSCheckNestedCode, requirement);
    }
    if (status.ok()) return std::nullopt;
    auto underlying =
        std::make_shared<OSSystemExtensionError>(kNSOSStatusErrorDomain, status.code(), status.description());
    return OSSystemExtensionError::systemExtension(OSSystemExtensionErrorCodeSignatureInvalid,
                                                   "Code signature invalid", std::move(underlying));
}

} // namespace

bool OSSystemExtensionManager::isSameBuild(const ExtensionSupervisor& supervisor,
                                           const ExtensionSupervisor::Active& active, const ExtensionBundle& bundle) {
    // The record says which build was started; the staged copy must still be that build.
    const auto wanted = ExtensionBundle::signatureDigest(bundle.path());
    if (!wanted || active.signatureDigest != *wanted) return false;
    if (active.properties.url != supervisor.stagingPath(bundle.path())) return false;
    return ExtensionBundle::signatureDigest(active.properties.url) == wanted;
}

bool OSSystemExtensionManager::awaitServing(ExtensionSupervisor& supervisor, std::chrono::nanoseconds timeout) {
    auto socket = camera::CameraServiceAddress::socketPath();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (socket && std::chrono::steady_clock::now() < deadline) {
        auto active = supervisor.active();
        if (!active) return false; // the supervisor is gone
        if (active->extension > 0) {
            // The service greets a client only once it has identified it (its bundle
            // signature is checked, which takes a while for a large bundle): give the probe
            // the time that is left rather than a short fixed wait.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            auto peer = CameraServiceProbe::answeringProcess(*socket, std::max(left, 500ms));
            if (peer && *peer == active->extension) return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

OSSystemExtensionManager& OSSystemExtensionManager::shared() {
    // Initialised once even when several threads call first. No destructor runs at exit, so a
    // block still on queue_ keeps a valid manager.
    static OSSystemExtensionManager* manager = new OSSystemExtensionManager(); // lives as long as the process
    return *manager;
}

OSSystemExtensionManager::OSSystemExtensionManager()
    : queue_(dispatch::SerialQueue::create("com.lantrel.sysext.manager", dispatch::QoS::userInitiated)),
      logger_("com.lantrel.sysext", "manager") {}

// Answers on the caller's thread without going through queue_, so during a replacement it can
// return false between the stop of the old extension and the launch of the new one.
bool OSSystemExtensionManager::isActive(const std::string& identifier) {
    auto supervisor = ExtensionSupervisor::forIdentifier(identifier);
    return supervisor && supervisor->active().has_value();
}

void OSSystemExtensionManager::submitRequest(std::shared_ptr<OSSystemExtensionRequest> request) {
    if (!request) return;
    // The block holds its own reference to the request, which keeps it alive until its turn. One
    // block runs the whole request, so two requests never work on the same state folder at once
    // through this manager.
    queue_->async([this, request] {
        if (request->kind() == OSSystemExtensionRequest::Kind::activation)
            activate(request);
        else
            deactivate(request);
    });
}

void OSSystemExtensionManager::fail(const Request& request, const OSSystemExtensionError& error) {
    logger_.error("sysext: request for " + request->identifier() + " failed: " + error.description());
    // The error is captured by value because the caller's copy may be gone when the block runs.
    // The delegate is looked up only then, and without one the outcome is dropped.
    request->queue()->async([request, error] {
        if (auto delegate = request->delegate()) delegate->didFailWithError(*request, error);
    });
}

void OSSystemExtensionManager::finish(const Request& request, OSSystemExtensionRequestResult result) {
    request->queue()->async([request, result] {
        if (auto delegate = request->delegate()) delegate->didFinishWithResult(*request, result);
    });
}

void OSSystemExtensionManager::activate(const Request& request) {
    const std::string& identifier = request->identifier();

    // 1. Where the application runs from.
    auto application = MainBundle::path();
    if (!application || !ApplicationsFolder::contains(*application)) {
        const std::string where =
            application ? application->string() : MainBundle::executableFolder().string();
        return fail(request,
                    OSSystemExtensionError::systemExtension(
                        OSSystemExtensionErrorUnsupportedParentBundleLocation,
                        "App containing System Extension to be activated must be in the Applications "
                        "folder (" +
                            ApplicationsFolder::path().string() + "); it is at " + where));
    }

    // 2. The extension in it.
    const auto location = ExtensionBundle::locationInApplication(*application, identifier);
    auto bundle = ExtensionBundle::read(location, identifier);
    if (!bundle)
        return fail(request,
                    OSSystemExtensionError::systemExtension(
                        OSSystemExtensionErrorExtensionNotFound,
                        "Extension not found in App bundle. Unable to find any matching extensions: " +
                            bundle.error()));

    // 3. Its signature.
    if (auto invalid = checkSignature(bundle->path(), identifier)) return fail(request, *invalid);

    auto supervisor = ExtensionSupervisor::forIdentifier(identifier);
    if (!supervisor)
        return fail(request,
                    OSSystemExtensionError::systemExtension(
                        OSSystemExtensionErrorUnknown, "Cannot keep extension state: " + supervisor.error()));

    // 4. The one that runs now: kept when it is this very build and serves, else replaced.
    if (auto active = supervisor->active()) {
        if (isSameBuild(*supervisor, *active, *bundle)) {
            if (awaitServing(*supervisor, sys::Timing::scaled(kStartTimeout))) {
                logger_.info("sysext: " + identifier + " " + active->properties.bundleShortVersion + " (" +
                             active->properties.bundleVersion + ") of the same build is running; kept");
                return finish(request, OSSystemExtensionRequestResult::completed);
            }
            logger_.info("sysext: " + identifier + " of the same build is running but does not serve; replacing it");
        }
        auto action = OSSystemExtensionReplacementAction::replace;
        const OSSystemExtensionProperties existing = active->properties;
        const OSSystemExtensionProperties replacement = bundle->properties();
        request->queue()->sync([&] {
            if (auto delegate = request->delegate())
                action = delegate->actionForReplacingExtension(*request, existing, replacement);
        });
        if (action != OSSystemExtensionReplacementAction::replace)
            return fail(request, OSSystemExtensionError::systemExtension(
                                     OSSystemExtensionErrorRequestCanceled, "Request canceled"));
        logger_.info("sysext: replacing " + identifier + " " + existing.bundleShortVersion + " (" +
                     existing.bundleVersion + ")");
        if (!supervisor->stop(sys::Timing::scaled(kStopTimeout)))
            return fail(request, OSSystemExtensionError::systemExtension(
                                     OSSystemExtensionErrorUnknown,
                                     "The active extension " + identifier + " could not be stopped: " +
                                         supervisor->stopFailure()));
    }

    // 5. A private copy, checked again, run under the supervisor.
    auto staged = supervisor->stage(bundle->path());
    if (!staged)
        return fail(request,
                    OSSystemExtensionError::systemExtension(OSSystemExtensionErrorUnknown,
                                                            "Cannot stage the extension: " + staged.error()));
    auto stagedBundle = ExtensionBundle::read(*staged, identifier);
    if (!stagedBundle) {
        supervisor->removeFiles();
        return fail(request,
                    OSSystemExtensionError::systemExtension(
                        OSSystemExtensionErrorExtensionNotFound,
                        "Extension not found in App bundle. Unable to find any matching extensions: " +
                            stagedBundle.error()));
    }
    if (auto invalid = checkSignature(stagedBundle->path(), identifier)) {
        supervisor->removeFiles();
        return fail(request, *invalid);
    }
    auto program = sys::ProcessSpawner::currentExecutablePath();
    auto launched = supervisor->launch(*stagedBundle, program ? *program : std::filesystem::path());
    if (!launched) {
        supervisor->removeFiles();
        return fail(request,
                    OSSystemExtensionError::systemExtension(
                        OSSystemExtensionErrorUnknown, "Cannot start the extension: " + launched.error()));
    }
    logger_.info("sysext: started " + identifier + " under supervisor " + std::to_string(*launched));

    // 6. Up once its own process answers on the camera service socket.
    if (awaitServing(*supervisor, sys::Timing::scaled(kStartTimeout)))
        return finish(request, OSSystemExtensionRequestResult::completed);
    auto socket = camera::CameraServiceAddress::socketPath();
    if (!supervisor->stop(sys::Timing::scaled(kStopTimeout)))
        logger_.error("sysext: " + supervisor->stopFailure());
    supervisor->removeFiles();
    return fail(request, OSSystemExtensionError::systemExtension(
                             OSSystemExtensionErrorUnknown,
                             socket ? "The extension did not start serving on " + socket->string() +
                                          " (see " + supervisor->logPath().string() + ")"
                                    : "No camera service address: " + socket.error()));
}

void OSSystemExtensionManager::deactivate(const Request& request) {
    auto supervisor = ExtensionSupervisor::forIdentifier(request->identifier());
    // An unusable state folder and an inactive extension are reported alike, as not found.
    if (!supervisor || !supervisor->active())
        return fail(request, OSSystemExtensionError::systemExtension(
                                 OSSystemExtensionErrorExtensionNotFound,
                                 "Extension not found: " + request->identifier() + " is not active"));
    if (!supervisor->stop(sys::Timing::scaled(kStopTimeout)))
        return fail(request, OSSystemExtensionError::systemExtension(
                                 OSSystemExtensionErrorUnknown,
                                 "The active extension " + request->identifier() + " could not be stopped: " +
                                     supervisor->stopFailure()));
    // Done only after a successful stop; when stopping fails, the files stay, including the pid
    // file that a later stop() needs.
    supervisor->removeFiles();
    finish(request, OSSystemExtensionRequestResult::completed);
}

} // namespace qv::extmanager
