#pragma once

#include <functional>

namespace qv::camera {

// Permission to use the camera for video (AVCaptureDevice's authorization for the video media
// type). On Linux no per-application permission guards publishing a camera: the status is
// always authorized and a request completes at once, on the calling thread, with true.
class CaptureAuthorization {
public:
    // 0 not determined, 1 restricted, 2 denied, 3 authorized.
    enum Status : int { notDetermined = 0, restricted = 1, denied = 2, authorized = 3 };

    CaptureAuthorization() = delete;

    static Status statusForVideo();
    // The completion may run on any thread, possibly before this returns.
    static void requestAccessForVideo(std::function<void(bool granted)> completion);
};

} // namespace qv::camera
