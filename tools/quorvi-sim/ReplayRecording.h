#pragma once

#include "platform/sys/Result.h"
#include "tools/quorvi-sim/TestPatternEncoder.h"

#include <memory>
#include <string>
#include <vector>

namespace qv::sim {

// Frames of the test pattern encoded once, to be sent over and over: for sizes and rates the
// machine cannot encode live. The first frame is a key frame. Immutable once made.
class ReplayRecording {
public:
    // Encodes `frames` frames (at least 1) with these options; the encoder's error otherwise.
    static sys::Result<std::shared_ptr<const ReplayRecording>>
    record(const TestPatternEncoder::Options& options, int frames);

    // Whether it was made with the same codec, size, rate and key-frame spacing.
    bool matches(const TestPatternEncoder::Options& options) const;

    const std::vector<uint8_t>& parameterSets() const { return parameterSets_; }
    const std::vector<TestPatternEncoder::AccessUnit>& units() const { return units_; }

private:
    ReplayRecording() = default;

    TestPatternEncoder::Options options_;
    std::vector<uint8_t> parameterSets_;
    std::vector<TestPatternEncoder::AccessUnit> units_;
};

} // namespace qv::sim
