#pragma once

#include "platform/media/SPSInfo.h"

#include <optional>
#include <span>

namespace qv::media {

// Reads an HEVC sequence parameter set NAL unit (2-byte header included, no start code) up to
// its bit depths. Nothing if it is not an SPS, is truncated, or describes values outside the
// standard's ranges or a picture larger than 8192 × 8192 or 2^25 samples.
class HEVCSPSParser {
public:
    static std::optional<SPSInfo> parse(std::span<const uint8_t> nal);
};

} // namespace qv::media
