#pragma once

#include "platform/media/CMTime.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace qv::ext {

// One video format the cameras publish: a size and the frame rates offered at that size.
// Plain value type.
struct QVStreamFormat {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<int32_t> frameRates;
    friend bool operator==(const QVStreamFormat&, const QVStreamFormat&) = default;
};

// The formats every stream offers, in index order (the index used by streams, device sources
// and the converter): 1920x1080, 3840x2160, 1280x720, each at 30, 50 and 60 fps. Index 0 is
// where every stream starts. Built on first use; never empty.
const std::vector<QVStreamFormat>& streamFormatTable();

// 30 when the format lists 30 (or lists nothing), else its smallest rate.
int32_t defaultFrameRate(const QVStreamFormat& format);

// An index clamped into the table: below 0 gives 0, past the end the last index.
int clampFormatIndex(long long index);

// The frame duration a stream settles on for a requested one: among 1/rate of the format's
// rates (in list order), the one nearest in seconds to the request, the earlier on a tie;
// 1/defaultFrameRate when the request is absent, invalid or not longer than zero, or the
// format lists no rate. The index is clamped into the table.
media::CMTime snapFrameDuration(std::optional<media::CMTime> requested, long long index);

} // namespace qv::ext
