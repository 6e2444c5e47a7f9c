/*
 * Passes a camera's pictures and its end on to two handlers, dropping samples without an image and
 * skipping an empty handler.
 */
#include "extension/QVSystemCameraReader.h"

namespace qv::ext {

void QVSystemCameraReader::sourceFrame(const media::SampleBuffer::Ptr& sample, uint64_t hostTimeNanos) {
    if (!sample || !sample->imageBuffer()) return;
    if (onFrame_) onFrame_(sample->imageBuffer(), hostTimeNanos);
}

void QVSystemCameraReader::sourceEnded() {
    if (onEnded_) onEnded_();
}

} // namespace qv::ext
