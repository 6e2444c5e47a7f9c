#include "tools/quorvi-sim/ReplayRecording.h"

#include <algorithm>

namespace qv::sim {

std::variant<std::shared_ptr<const ReplayRecording>, std::string>
ReplayRecording::record(const TestPatternEncoder::Options& options, int frames) {
    auto created = TestPatternEncoder::create(options);
    if (auto* error = std::get_if<std::string>(&created)) return *error;
    auto& encoder = *std::get<std::unique_ptr<TestPatternEncoder>>(created);
    std::shared_ptr<ReplayRecording> r(new ReplayRecording);
    r->options_ = options;
    r->parameterSets_ = encoder.parameterSets();
    for (int i = 0; i < std::max(1, frames); ++i) {
        auto encoded = encoder.encodeNext();
        if (auto* error = std::get_if<std::string>(&encoded)) return *error;
        r->units_.push_back(std::get<TestPatternEncoder::AccessUnit>(std::move(encoded)));
    }
    return std::shared_ptr<const ReplayRecording>(std::move(r));
}

bool ReplayRecording::matches(const TestPatternEncoder::Options& o) const {
    return o.codec == options_.codec && o.width == options_.width && o.height == options_.height &&
           o.framesPerSecond == options_.framesPerSecond && o.keyframeInterval == options_.keyframeInterval;
}

} // namespace qv::sim
