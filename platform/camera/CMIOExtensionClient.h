#pragma once

#include <memory>
#include <optional>
#include <string>
#include <cstdint>

namespace qv::camera {

// One connected client process of the camera service, as the kernel identified it: its
// process id, and the signing identifier that the bundle signature of its running executable
// proves (absent when it proves none). The same object stands for the client for as long as
// it stays connected; compare clients by clientID. Immutable; shared by reference.
class CMIOExtensionClient {
public:
    using Ptr = std::shared_ptr<const CMIOExtensionClient>;

    CMIOExtensionClient(std::string clientID, int32_t pid, std::optional<std::string> signingID)
        : clientID_(std::move(clientID)), pid_(pid), signingID_(std::move(signingID)) {}

    // Unique text for this connection (a UUID).
    const std::string& clientID() const { return clientID_; }
    int32_t pid() const { return pid_; }
    const std::optional<std::string>& signingID() const { return signingID_; }

private:
    std::string clientID_;
    int32_t pid_;
    std::optional<std::string> signingID_;
};

} // namespace qv::camera
