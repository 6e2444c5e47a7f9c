#pragma once

#include "platform/media/SPSInfo.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qv::media {

// The decoder configuration records of the ISO base media file format, which carry the
// parameter sets to a decoder that reads length-prefixed NAL units: 'avcC' (H.264) and
// 'hvcC' (HEVC). Nothing if a parameter set is longer than 65535 bytes or there are more
// sets than the record can count.
class CodecConfigurationRecord {
public:
    using Units = std::span<const std::vector<uint8_t>>;

    static std::optional<std::vector<uint8_t>> avcC(Units sps, Units pps, const SPSInfo& info,
                                                    int nalUnitHeaderLength);
    static std::optional<std::vector<uint8_t>> hvcC(Units vps, Units sps, Units pps, const SPSInfo& info,
                                                    int nalUnitHeaderLength);
};

} // namespace qv::media
