#pragma once

#include "platform/extmanager/OSSystemExtensionError.h"
#include "platform/extmanager/OSSystemExtensionProperties.h"

namespace qv::extmanager {

class OSSystemExtensionRequest;

// The answer to "an extension with this identifier is already active: replace it?".
enum class OSSystemExtensionReplacementAction { cancel = 0, replace = 1 };

// How a request that did not fail ended (the platform's raw values).
enum class OSSystemExtensionRequestResult : long { completed = 0, willCompleteAfterReboot = 1 };

// What the manager asks and tells about one request. Every call runs on the queue the
// request was created with, one at a time, and the request's outcome is exactly one of
// didFinishWithResult / didFailWithError.
class OSSystemExtensionRequestDelegate {
public:
    virtual ~OSSystemExtensionRequestDelegate() = default;

    // An extension with the request's identifier is active (`existing`, as recorded when it
    // was activated); `replacement` is the one the request would activate. The manager waits
    // for the answer; cancel ends the request with OSSystemExtensionErrorRequestCanceled.
    virtual OSSystemExtensionReplacementAction
    actionForReplacingExtension(const OSSystemExtensionRequest& request,
                                const OSSystemExtensionProperties& existing,
                                const OSSystemExtensionProperties& replacement) = 0;
    // The user must approve the extension. (This platform asks no approval; kept for the
    // protocol's completeness.)
    virtual void requestNeedsUserApproval(const OSSystemExtensionRequest& request) = 0;
    virtual void didFinishWithResult(const OSSystemExtensionRequest& request,
                                     OSSystemExtensionRequestResult result) = 0;
    virtual void didFailWithError(const OSSystemExtensionRequest& request,
                                  const OSSystemExtensionError& error) = 0;
};

} // namespace qv::extmanager
