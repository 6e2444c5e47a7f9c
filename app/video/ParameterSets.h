#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qv::video {

// The parameter sets of one codec configuration: each a NAL unit with its header, without
// start code. Plain value type.
struct ParameterSets {
    std::optional<std::vector<uint8_t>> vps; // HEVC only
    std::optional<std::vector<uint8_t>> sps;
    std::optional<std::vector<uint8_t>> pps;

    // Picks VPS (HEVC type 32), SPS (HEVC 33, H.264 7) and PPS (HEVC 34, H.264 8) from the
    // units in order; a later unit of a kind replaces an earlier one; other units are ignored.
    static ParameterSets pick(const std::vector<std::span<const uint8_t>>& units, bool hevc);

    friend bool operator==(const ParameterSets&, const ParameterSets&) = default;
};

} // namespace qv::video
