#pragma once

#include "platform/sys/Result.h"
#include "tools/quorvi-sim/ReplayRecording.h"
#include "tools/quorvi-sim/SimCamera.h"
#include "tools/quorvi-sim/TestPatternEncoder.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qv::sim {

// The video one connection sends: the test pattern encoded live, or a recording of it played
// over and over (starting over at its first frame, a key frame, when one is asked for). The
// live pattern shows the camera's framing (optical zoom and digital crop); a recording, made
// once, always shows the whole pattern.
//
// Not thread-safe: one connection's sender uses it.
class SimPictureSource {
public:
    explicit SimPictureSource(std::unique_ptr<TestPatternEncoder> encoder);
    explicit SimPictureSource(std::shared_ptr<const ReplayRecording> recording);

    // The parameter sets to send before the first frame.
    const std::vector<uint8_t>& parameterSets() const;

    // What the next live pictures show of the pattern.
    void setFraming(const SimCamera::Framing& framing);

    // The next frame's access unit, a key frame when `keyframe`; the encoder's error otherwise.
    sys::Result<TestPatternEncoder::AccessUnit> next(bool keyframe);

private:
    std::unique_ptr<TestPatternEncoder> encoder_;
    std::shared_ptr<const ReplayRecording> recording_;
    size_t replayAt_ = 0;
};

} // namespace qv::sim
