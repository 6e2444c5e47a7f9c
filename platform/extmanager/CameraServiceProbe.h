#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <sys/types.h>

namespace qv::extmanager {

// Asks the camera service socket whether a service answers: connects, greets it (hello)
// and waits for its welcome. Synchronous, bounded by the timeout; any thread. Leaves no
// descriptor behind.
class CameraServiceProbe {
public:
    // The process identifier of the service that answered (as the kernel reports the peer),
    // or nothing when none answered in time.
    static std::optional<pid_t> answeringProcess(const std::filesystem::path& socket,
                                                 std::chrono::milliseconds timeout);
};

} // namespace qv::extmanager
