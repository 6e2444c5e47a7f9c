/*
 * Builds activation and deactivation requests as shared objects whose kind, identifier and queue
 * are fixed at creation; the delegate is attached afterwards, before submission.
 */
#include "platform/extmanager/OSSystemExtensionRequest.h"

#include "platform/dispatch/MainQueue.h"

namespace qv::extmanager {

std::shared_ptr<OSSystemExtensionRequest>
OSSystemExtensionRequest::activationRequest(std::string identifier, std::shared_ptr<dispatch::Queue> queue) {
    // std::make_shared cannot reach the private constructor, so the object is created with new
    // inside this member and handed straight to its shared owner.
    return std::shared_ptr<OSSystemExtensionRequest>(
        new OSSystemExtensionRequest(Kind::activation, std::move(identifier), std::move(queue)));
}

std::shared_ptr<OSSystemExtensionRequest>
OSSystemExtensionRequest::deactivationRequest(std::string identifier,
                                              std::shared_ptr<dispatch::Queue> queue) {
    return std::shared_ptr<OSSystemExtensionRequest>(
        new OSSystemExtensionRequest(Kind::deactivation, std::move(identifier), std::move(queue)));
}

std::shared_ptr<dispatch::Queue> OSSystemExtensionRequest::mainQueue() {
    // The main queue lives as long as the process: a non-owning pointer.
    return std::shared_ptr<dispatch::Queue>(std::shared_ptr<void>(), &dispatch::MainQueue::shared());
}

} // namespace qv::extmanager
