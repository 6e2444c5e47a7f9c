#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace qv::video {

// Annex B byte streams: NAL units separated by 3-byte (00 00 01) or 4-byte (00 00 00 01)
// start codes, as the phone sends parameter sets and access units.
class AnnexB {
public:
    // The NAL units of `bytes` (views into it), in order: each runs from the end of one start
    // code to the start of the next or to the end. Empty units and bytes before the first
    // start code are skipped; input shorter than 4 bytes or without a start code gives none.
    static std::vector<std::span<const uint8_t>> split(std::span<const uint8_t> bytes);

    // Whether the access unit holds a key frame: the first coded slice found after a 00 00 01
    // pattern decides (H.264: IDR slice, type 5; HEVC: random-access picture, types 16-21).
    // Parameter sets, SEI and delimiters before it are skipped.
    static bool containsKeyFrame(std::span<const uint8_t> accessUnit, bool hevc);
};

} // namespace qv::video
