/*
 * Lets an environment variable override the socket path in the runtime folder.
 */
#include "platform/camera/CameraServiceAddress.h"

#include "platform/sys/RuntimeDir.h"

#include <cstdlib>

namespace qv::camera {

sys::Result<std::filesystem::path> CameraServiceAddress::socketPath() {
    // An empty value counts as unset; a path given here leaves the runtime folder untouched.
    if (const char* explicitPath = std::getenv("QUORVI_CAMERA_SOCKET"); explicitPath && *explicitPath)
        return std::filesystem::path(explicitPath);
    auto folder = sys::RuntimeDir::subfolder("quorvi");
    if (!folder) return sys::Result<std::filesystem::path>::failure(folder.error());
    return *folder / "camera.sock";
}

} // namespace qv::camera
