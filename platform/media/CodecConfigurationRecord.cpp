/*
 * Serialises parameter sets and the stream properties parsed from them into the byte layout of the
 * avcC and hvcC records. Both functions check counts and the length-field size first, then append
 * fields in record order, with put16 and putUnits writing big-endian lengths. A set that is too
 * long abandons the whole record.
 */
#include "platform/media/CodecConfigurationRecord.h"

namespace qv::media {

namespace {

void put16(std::vector<uint8_t>& out, size_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

bool putUnits(std::vector<uint8_t>& out, CodecConfigurationRecord::Units units) {
    for (const auto& u : units) {
        // The length field has 16 bits. On failure the output may already hold earlier units, so
        // callers must discard it.
        if (u.size() > 0xFFFF) return false;
        put16(out, u.size());
        out.insert(out.end(), u.begin(), u.end());
    }
    return true;
}

} // namespace

std::optional<std::vector<uint8_t>> CodecConfigurationRecord::avcC(Units sps, Units pps, const SPSInfo& info,
                                                                   int nalUnitHeaderLength) {
    // The SPS count is stored in five bits and the PPS count in eight, hence the limits of 31 and
    // 255.
    if (sps.empty() || sps.size() > 31 || pps.empty() || pps.size() > 255) return std::nullopt;
    if (nalUnitHeaderLength < 1 || nalUnitHeaderLength > 4 || nalUnitHeaderLength == 3) return std::nullopt;
    const auto& first = sps.front();
    // Bytes 1 to 3 are copied below, behind the one-byte NAL header, so the sets must be passed
    // with their headers.
    if (first.size() < 4) return std::nullopt;
    std::vector<uint8_t> out;
    out.push_back(1);        // configurationVersion
    out.push_back(first[1]); // AVCProfileIndication
    out.push_back(first[2]); // profile_compatibility
    out.push_back(first[3]); // AVCLevelIndication
    // The low two bits hold the length size minus one, under six set reserved bits: 4 gives 0xFF.
    out.push_back(uint8_t(0xFC | (nalUnitHeaderLength - 1)));
    out.push_back(uint8_t(0xE0 | sps.size()));
    if (!putUnits(out, sps)) return std::nullopt;
    out.push_back(uint8_t(pps.size()));
    if (!putUnits(out, pps)) return std::nullopt;
    switch (info.profile) {
    case 100:
    case 110:
    case 122:
    case 144:
    case 244:
        out.push_back(uint8_t(0xFC | info.chromaFormat));
        // Depths are stored as an offset from 8, so 10 bits gives 0xFA.
        out.push_back(uint8_t(0xF8 | (info.bitDepthLuma - 8)));
        out.push_back(uint8_t(0xF8 | (info.bitDepthChroma - 8)));
        out.push_back(0); // numOfSequenceParameterSetExt
        break;
    default:
        break;
    }
    return out;
}

std::optional<std::vector<uint8_t>> CodecConfigurationRecord::hvcC(Units vps, Units sps, Units pps,
                                                                   const SPSInfo& info,
                                                                   int nalUnitHeaderLength) {
    if (nalUnitHeaderLength < 1 || nalUnitHeaderLength > 4 || nalUnitHeaderLength == 3) return std::nullopt;
    if (vps.size() > 0xFFFF || sps.size() > 0xFFFF || pps.size() > 0xFFFF) return std::nullopt;
    std::vector<uint8_t> out;
    out.push_back(1); // configurationVersion
    // Two bits of profile space, one of tier and five of profile: space 0, tier set and profile 2
    // give 0x22.
    out.push_back(uint8_t((info.profileSpace << 6) | (info.tier ? 0x20 : 0) | (info.profile & 0x1F)));
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(uint8_t(info.profileCompatibilityFlags >> shift));
    out.insert(out.end(), info.constraintIndicatorFlags.begin(), info.constraintIndicatorFlags.end());
    out.push_back(uint8_t(info.level));
    put16(out, 0xF000);  // min_spatial_segmentation_idc 0
    out.push_back(0xFC); // parallelismType 0
    out.push_back(uint8_t(0xFC | info.chromaFormat));
    out.push_back(uint8_t(0xF8 | (info.bitDepthLuma - 8)));
    out.push_back(uint8_t(0xF8 | (info.bitDepthChroma - 8)));
    put16(out, 0); // avgFrameRate
    // One sub-layer with nesting set and 4-byte lengths gives 8 + 4 + 3 = 0x0F.
    out.push_back(uint8_t(((info.maxSubLayers & 7) << 3) | (info.temporalIdNesting ? 4 : 0) |
                          (nalUnitHeaderLength - 1)));
    int arrays = 0;
    // Empty lists get no array, so this count must follow the same rule as the writing loop below.
    for (Units u : {vps, sps, pps})
        arrays += u.empty() ? 0 : 1;
    out.push_back(uint8_t(arrays));
    const uint8_t types[3] = {32, 33, 34};
    int i = 0;
    for (Units u : {vps, sps, pps}) {
        // The index advances before the empty check, which keeps types and lists in step when a
        // list is skipped.
        const uint8_t type = types[i++];
        if (u.empty()) continue;
        out.push_back(uint8_t(0x80 | type)); // array_completeness = 1
        put16(out, u.size());
        if (!putUnits(out, u)) return std::nullopt;
    }
    return out;
}

} // namespace qv::media
