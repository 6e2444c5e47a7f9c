#pragma once

#include "platform/dispatch/Queue.h"
#include "platform/extmanager/OSSystemExtensionRequestDelegate.h"

#include <memory>
#include <string>

namespace qv::extmanager {

// One request to the extension manager (the platform's OSSystemExtensionRequest): activate
// or deactivate the extension with an identifier, found in the running application's bundle
// at Contents/Library/SystemExtensions/<identifier>.systemextension. The delegate is held
// weakly; its calls run on `queue`. Set the delegate before submitting; immutable after.
class OSSystemExtensionRequest {
public:
    enum class Kind { activation, deactivation };

    static std::shared_ptr<OSSystemExtensionRequest>
    activationRequest(std::string identifier, std::shared_ptr<dispatch::Queue> queue);
    static std::shared_ptr<OSSystemExtensionRequest>
    deactivationRequest(std::string identifier, std::shared_ptr<dispatch::Queue> queue);

    // The main queue as a request queue (delegate calls then run on the main thread).
    static std::shared_ptr<dispatch::Queue> mainQueue();

    Kind kind() const { return kind_; }
    const std::string& identifier() const { return identifier_; }
    const std::shared_ptr<dispatch::Queue>& queue() const { return queue_; }

    void setDelegate(std::weak_ptr<OSSystemExtensionRequestDelegate> delegate) {
        delegate_ = std::move(delegate);
    }
    std::shared_ptr<OSSystemExtensionRequestDelegate> delegate() const { return delegate_.lock(); }

private:
    OSSystemExtensionRequest(Kind kind, std::string identifier, std::shared_ptr<dispatch::Queue> queue)
        : kind_(kind), identifier_(std::move(identifier)), queue_(std::move(queue)) {}

    Kind kind_;
    std::string identifier_;
    std::shared_ptr<dispatch::Queue> queue_;
    std::weak_ptr<OSSystemExtensionRequestDelegate> delegate_;
};

} // namespace qv::extmanager
