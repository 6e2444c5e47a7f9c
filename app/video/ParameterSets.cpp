/*
 * Sorts NAL units by the type in their first byte and keeps copies of the parameter sets, so the
 * result outlives the buffer the units point into.
 */
#include "app/video/ParameterSets.h"

namespace qv::video {

ParameterSets ParameterSets::pick(const std::vector<std::span<const uint8_t>>& units, bool hevc) {
    ParameterSets sets;
    for (auto unit : units) {
        if (unit.empty()) continue;
        std::vector<uint8_t> bytes(unit.begin(), unit.end());
        if (hevc) {
            // The HEVC type is the six bits below the top one: 0x40 gives 32.
            switch ((unit[0] >> 1) & 0x3F) {
            case 32:
                sets.vps = std::move(bytes);
                break;
            case 33:
                sets.sps = std::move(bytes);
                break;
            case 34:
                sets.pps = std::move(bytes);
                break;
            default:
                break;
            }
        } else {
            // The H.264 type is the low five bits: 0x67 gives 7.
            switch (unit[0] & 0x1F) {
            case 7:
                sets.sps = std::move(bytes);
                break;
            case 8:
                sets.pps = std::move(bytes);
                break;
            default:
                break;
            }
        }
    }
    return sets;
}

} // namespace qv::video
