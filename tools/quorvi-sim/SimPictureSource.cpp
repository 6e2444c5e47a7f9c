/*
 * Hands out access units from a live encoder or a shared recording. The constructor used decides
 * which; the other pointer stays null.
 */
#include "tools/quorvi-sim/SimPictureSource.h"

namespace qv::sim {

SimPictureSource::SimPictureSource(std::unique_ptr<TestPatternEncoder> encoder) : encoder_(std::move(encoder)) {}

SimPictureSource::SimPictureSource(std::shared_ptr<const ReplayRecording> recording)
    : recording_(std::move(recording)) {}

const std::vector<uint8_t>& SimPictureSource::parameterSets() const {
    return recording_ ? recording_->parameterSets() : encoder_->parameterSets();
}

void SimPictureSource::setFraming(const SimCamera::Framing& framing) {
    // A recording has no encoder, so the framing is ignored.
    if (encoder_) encoder_->setFraming(framing.zoom, framing.cx, framing.cy);
}

sys::Result<TestPatternEncoder::AccessUnit> SimPictureSource::next(bool keyframe) {
    if (recording_) {
        if (keyframe) replayAt_ = 0;
        const auto& unit = recording_->units()[replayAt_];
        // With three units the index runs 0, 1, 2, 0; the recording must not be empty.
        replayAt_ = (replayAt_ + 1) % recording_->units().size();
        return unit;
    }
    if (keyframe) encoder_->requestKeyframe();
    return encoder_->encodeNext();
}

} // namespace qv::sim
