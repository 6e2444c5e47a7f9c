/*
 * Runs a new TestPatternEncoder for a batch of frames and keeps its parameter sets and access
 * units, with the options they were made from for later comparison.
 */
#include "tools/quorvi-sim/ReplayRecording.h"

#include <algorithm>

namespace qv::sim {

sys::Result<std::shared_ptr<const ReplayRecording>>
ReplayRecording::record(const TestPatternEncoder::Options& options, int frames) {
    auto created = TestPatternEncoder::create(options);
    if (!created) return sys::Failure(created.error());
    auto& encoder = *created.value();
    std::shared_ptr<ReplayRecording> r(new ReplayRecording);
    r->options_ = options;
    r->parameterSets_ = encoder.parameterSets();
    // A count of zero or less still encodes one frame, so a finished recording has at least one
    // unit. If any frame fails, the partial recording is dropped.
    for (int i = 0; i < std::max(1, frames); ++i) {
        auto encoded = encoder.encodeNext();
        if (!encoded) return sys::Failure(encoded.error());
        r->units_.push_back(std::move(encoded).value());
    }
    return std::shared_ptr<const ReplayRecording>(std::move(r));
}

bool ReplayRecording::matches(const TestPatternEncoder::Options& o) const {
    return o.codec == options_.codec && o.width == options_.width && o.height == options_.height &&
           o.framesPerSecond == options_.framesPerSecond && o.keyframeInterval == options_.keyframeInterval;
}

} // namespace qv::sim
