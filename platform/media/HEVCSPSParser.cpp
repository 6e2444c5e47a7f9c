/*
 * Reads an HEVC sequence parameter set up to the bit depths to learn the profile, level, sample
 * format and picture size, and returns nothing if a value is out of range or the data runs out. As
 * in any bit-packed header, each field has to be consumed in order, including those whose value is
 * dropped, because later positions depend on it.
 */
#include "platform/media/HEVCSPSParser.h"

#include "platform/media/BitReader.h"

namespace qv::media {

namespace {
constexpr int kMaxSide = 8192;
constexpr int64_t kMaxSamples = int64_t(1) << 25;
} // namespace

std::optional<SPSInfo> HEVCSPSParser::parse(std::span<const uint8_t> nal) {
    if (nal.size() < 3 || ((nal[0] >> 1) & 0x3F) != 33) return std::nullopt;
    const std::vector<uint8_t> rbsp = BitReader::unescape(nal, 2);
    BitReader r(rbsp);
    SPSInfo info;
    r.bits(4); // sps_video_parameter_set_id
    const int maxSubLayersMinus1 = int(r.bits(3));
    if (maxSubLayersMinus1 > 6) return std::nullopt;
    info.maxSubLayers = maxSubLayersMinus1 + 1;
    info.temporalIdNesting = r.flag();

    // profile_tier_level(1, maxSubLayersMinus1)
    info.profileSpace = int(r.bits(2));
    info.tier = r.flag();
    info.profile = int(r.bits(5));
    info.profileCompatibilityFlags = r.bits(32);
    for (auto& b : info.constraintIndicatorFlags)
        b = uint8_t(r.bits(8));
    info.level = int(r.bits(8));
    bool subProfile[8] = {}, subLevel[8] = {};
    // The flags of all sub-layers come before any of their data, so they are kept for the second
    // loop.
    for (int i = 0; i < maxSubLayersMinus1; ++i) {
        subProfile[i] = r.flag();
        subLevel[i] = r.flag();
    }
    // Padding fills the flags up to eight pairs: with two sub-layer entries, six reserved pairs
    // follow. With none, there is no padding at all.
    if (maxSubLayersMinus1 > 0)
        for (int i = maxSubLayersMinus1; i < 8; ++i)
            r.bits(2); // reserved_zero_2bits
    for (int i = 0; i < maxSubLayersMinus1; ++i) {
        // 88 bits is the size of one set of profile fields (2 + 1 + 5 + 32 + 48); the level takes
        // 8 more.
        if (subProfile[i]) r.skip(88);
        if (subLevel[i]) r.skip(8);
    }

    if (r.ue() > 15) return std::nullopt; // sps_seq_parameter_set_id
    const uint32_t chromaFormat = r.ue();
    if (chromaFormat > 3) return std::nullopt;
    info.chromaFormat = int(chromaFormat);
    bool separateColourPlanes = false;
    if (chromaFormat == 3) separateColourPlanes = r.flag();
    // Given directly in luma samples, not in blocks and not minus one.
    const uint32_t width = r.ue();
    const uint32_t height = r.ue();
    uint32_t left = 0, right = 0, top = 0, bottom = 0;
    if (r.flag()) { // conformance_window_flag
        left = r.ue();
        right = r.ue();
        top = r.ue();
        bottom = r.ue();
    }
    const uint32_t depthLuma = r.ue();
    const uint32_t depthChroma = r.ue();
    if (r.failed()) return std::nullopt;
    if (depthLuma > 8 || depthChroma > 8) return std::nullopt;
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide ||
        int64_t(width) * height > kMaxSamples)
        return std::nullopt;

    const int chromaArrayType = separateColourPlanes ? 0 : info.chromaFormat;
    const int64_t subWidth = (chromaArrayType == 1 || chromaArrayType == 2) ? 2 : 1;
    const int64_t subHeight = chromaArrayType == 1 ? 2 : 1;
    // Window offsets count chroma units: in 4:2:0, a bottom offset of 4 removes 8 lines, turning
    // 1088 into 1080. The sums are 64-bit, so large offsets cannot wrap and pass the check below.
    const int64_t cropX = subWidth * (int64_t(left) + right);
    const int64_t cropY = subHeight * (int64_t(top) + bottom);
    if (cropX >= width || cropY >= height) return std::nullopt;

    info.bitDepthLuma = int(depthLuma) + 8;
    info.bitDepthChroma = int(depthChroma) + 8;
    info.codedWidth = int(width);
    info.codedHeight = int(height);
    info.width = int(width - cropX);
    info.height = int(height - cropY);
    return info;
}

} // namespace qv::media
