#pragma once

#include "platform/dispatch/SerialQueue.h"
#include "platform/extmanager/ExtensionSupervisor.h"
#include "platform/extmanager/OSSystemExtensionRequest.h"
#include "platform/log/Logger.h"

#include <chrono>
#include <memory>

namespace qv::extmanager {

class ExtensionBundle;

// The extension manager (the platform's OSSystemExtensionManager). Requests run one at a
// time, in submission order, on the manager's serial queue "com.lantrel.sysext.manager";
// every delegate call is made on the request's queue.
//
// Activation of extension <id>:
//   1. the running application's bundle (MainBundle) must lie in the Applications folder
//      (ApplicationsFolder::contains: the Applications folder, or the package's root-owned
//      /opt/quorvi), else OSSystemExtensionErrorUnsupportedParentBundleLocation;
//   2. Contents/Library/SystemExtensions/<id>.systemextension must be an extension bundle
//      of that identifier with its executable (ExtensionBundle), else
//      OSSystemExtensionErrorExtensionNotFound;
//   3. its signature must pass strict validation, nested code included, and satisfy
//      "anchor, identifier <id>, team <the build's team>", else
//      OSSystemExtensionErrorCodeSignatureInvalid, with the code-signing status as the
//      underlying error (NSOSStatusErrorDomain);
//   4. when an extension <id> of this very build is active (the signature digest of the
//      bundle, ExtensionBundle::signatureDigest, equals the one recorded for the running copy,
//      and the staged copy still has it) and it answers on the camera service socket, it is
//      kept: the request finishes "completed" at once, no delegate question, no restart, so
//      that the programs reading its cameras keep them across a relaunch of the application.
//      When an extension of another build is active (or one of this build that does not
//      serve), the delegate is asked whether to replace it (the manager waits for the answer;
//      "cancel" ends the request with OSSystemExtensionErrorRequestCanceled) and the active
//      one is stopped;
//   5. the bundle is copied into the manager's private state folder, the copy validated
//      again (step 3: what runs is exactly what was checked) and started under its
//      supervisor (ExtensionSupervisor: detached from the application, outliving it, and
//      restarted when it ends);
//   6. the request finishes "completed" once the camera service socket
//      (camera::CameraServiceAddress) answers from the extension's own process; when it
//      does not within kStartTimeout (scaled by sys::Timing), the extension is stopped and
//      the request fails with OSSystemExtensionErrorUnknown.
// Deactivation stops the active extension and removes its copy; it fails with
// OSSystemExtensionErrorExtensionNotFound when none is active.
//
// This platform asks no user approval: requestNeedsUserApproval is never called.
//
// Waiting: the manager's queue waits synchronously on a request's queue for the replacement
// answer; a request's queue (the main thread) never waits on the manager.
class OSSystemExtensionManager {
public:
    static constexpr std::chrono::seconds kStartTimeout{10};
    static constexpr std::chrono::seconds kStopTimeout{5};

    static OSSystemExtensionManager& shared();

    // Any thread. The request is kept until its outcome has been delivered.
    void submitRequest(std::shared_ptr<OSSystemExtensionRequest> request);

    // Whether extension <identifier> is active now: its supervisor runs (an extension whose
    // supervisor was killed is not, and nothing starts it again but a new activation). Any
    // thread; cheap (one probe of the supervisor's lock).
    static bool isActive(const std::string& identifier);

private:
    OSSystemExtensionManager();
    void activate(const std::shared_ptr<OSSystemExtensionRequest>& request);
    void deactivate(const std::shared_ptr<OSSystemExtensionRequest>& request);
    void fail(const std::shared_ptr<OSSystemExtensionRequest>& request, const OSSystemExtensionError& error);
    void finish(const std::shared_ptr<OSSystemExtensionRequest>& request,
                OSSystemExtensionRequestResult result);
    // The active extension runs the very build of `bundle`.
    static bool isSameBuild(const ExtensionSupervisor& supervisor, const ExtensionSupervisor::Active& active,
                            const ExtensionBundle& bundle);
    // Waits until the active extension's own process answers on the camera service socket.
    static bool awaitServing(ExtensionSupervisor& supervisor, std::chrono::nanoseconds timeout);

    std::shared_ptr<dispatch::SerialQueue> queue_;
    log::Logger logger_;
};

} // namespace qv::extmanager
