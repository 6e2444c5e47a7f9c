#pragma once

#include <cstdint>

namespace qv::media {

// What the first header byte of a NAL unit says about where a decoder can begin: an IDR slice
// (H.264 type 5) or an IRAP slice (HEVC types 16–21) is a random-access picture; another slice
// (H.264 type 1, HEVC types 0–15) is a picture that needs earlier ones; anything else
// (parameter sets, SEI, delimiters) tells nothing yet.
enum class NalUnitKind { randomAccess, dependentPicture, other };

inline NalUnitKind nalUnitKind(uint8_t header, bool hevc) {
    if (hevc) {
        const int type = (header >> 1) & 0x3F;
        if (type >= 16 && type <= 21) return NalUnitKind::randomAccess;
        return type < 16 ? NalUnitKind::dependentPicture : NalUnitKind::other;
    }
    const int type = header & 0x1F;
    if (type == 5) return NalUnitKind::randomAccess;
    return type == 1 ? NalUnitKind::dependentPicture : NalUnitKind::other;
}

} // namespace qv::media
