#pragma once

#include <array>
#include <cstdint>

namespace qv::media {

// What the decoder set-up needs from a sequence parameter set (H.264 or HEVC).
struct SPSInfo {
    int width = 0; // displayed size: coded size minus the conformance (cropping) window
    int height = 0;
    int codedWidth = 0; // before cropping
    int codedHeight = 0;
    int chromaFormat = 1; // 0 = monochrome, 1 = 4:2:0, 2 = 4:2:2, 3 = 4:4:4
    int bitDepthLuma = 8;
    int bitDepthChroma = 8;

    // H.264: profile_idc, the constraint flags byte and level_idc (bytes 1-3 of the unit).
    // HEVC: the general profile_tier_level fields.
    int profile = 0;
    int constraintFlags = 0;
    int level = 0;

    // HEVC only.
    int profileSpace = 0;
    bool tier = false;
    uint32_t profileCompatibilityFlags = 0;
    std::array<uint8_t, 6> constraintIndicatorFlags{}; // the 48 bits after the compatibility flags
    int maxSubLayers = 1;
    bool temporalIdNesting = false;
};

} // namespace qv::media
