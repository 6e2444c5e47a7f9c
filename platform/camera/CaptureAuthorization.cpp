/*
 * Answers both calls with fixed results, reading no state; an empty completion is simply skipped.
 */
#include "platform/camera/CaptureAuthorization.h"

namespace qv::camera {

CaptureAuthorization::Status CaptureAuthorization::statusForVideo() {
    return authorized;
}

void CaptureAuthorization::requestAccessForVideo(std::function<void(bool granted)> completion) {
    if (completion) completion(true);
}

} // namespace qv::camera
