#pragma once

#include "platform/sys/Result.h"
#include "tools/quorvi-sim/TestPatternEncoder.h"

#include <memory>
#include <string>
#include <vector>

namespace qv::sim {

// Frames encoded once, to be sent over and over: the test pattern, for sizes and rates the
// machine cannot encode live, or a stream another encoder wrote to a file. The first frame is
// a key frame. Immutable once made.
class ReplayRecording {
public:
    // Encodes `frames` frames (at least 1) with these options; the encoder's error otherwise.
    static sys::Result<std::shared_ptr<const ReplayRecording>>
    record(const TestPatternEncoder::Options& options, int frames);

    // The access units of an H.264 or HEVC elementary stream (Annex B, as `ffmpeg -f h264` or
    // `-f hevc` writes it), timed at `framesPerSecond`. Its first parameter sets are kept;
    // delimiters, SEI and filler units and repeated parameter sets are left out. An error
    // text when the file cannot be read, holds no parameter sets or pictures of that codec,
    // or does not begin with a random-access picture.
    static sys::Result<std::shared_ptr<const ReplayRecording>>
    load(const std::string& path, TestPatternEncoder::Codec codec, int framesPerSecond);

    // Whether it was made with the same codec, size, rate and key-frame spacing. A loaded
    // recording matches any options: it plays as it was encoded.
    bool matches(const TestPatternEncoder::Options& options) const;

    const std::vector<uint8_t>& parameterSets() const { return parameterSets_; }
    const std::vector<TestPatternEncoder::AccessUnit>& units() const { return units_; }

private:
    ReplayRecording() = default;

    TestPatternEncoder::Options options_;
    bool loaded_ = false;
    std::vector<uint8_t> parameterSets_;
    std::vector<TestPatternEncoder::AccessUnit> units_;
};

} // namespace qv::sim
