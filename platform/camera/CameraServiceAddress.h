#pragma once

#include "platform/sys/Result.h"

#include <filesystem>

namespace qv::camera {

// Where the camera service listens: $QUORVI_CAMERA_SOCKET when set, else
// <runtime dir>/quorvi/camera.sock (the folder created with mode 0700; see sys::RuntimeDir).
class CameraServiceAddress {
public:
    static sys::Result<std::filesystem::path> socketPath();
};

} // namespace qv::camera
