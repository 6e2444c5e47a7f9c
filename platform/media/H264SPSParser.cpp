/*
 * Reads an H.264 sequence parameter set up to the cropping fields to learn the profile, level,
 * sample format and picture size, and returns nothing if a value is out of range or the data runs
 * out. The fields are packed without an index, so even unwanted ones must be read in order; one
 * read too many or too few would shift all that follow. Sizes are computed only after the reader
 * reports no failure.
 */
#include "platform/media/H264SPSParser.h"

#include "platform/media/BitReader.h"

namespace qv::media {

namespace {

constexpr int kMaxSide = 8192;
// 2^25 samples: 8192x4096 just fits, 8192x8192 does not.
constexpr int64_t kMaxSamples = int64_t(1) << 25;

// Walks one list without keeping it. Once next becomes 0 the remaining entries repeat last and
// have no bits in the stream, so reading must stop: a first delta of -8 gives (8 - 8 + 256) % 256
// = 0 and ends the list after one code.
bool skipScalingList(BitReader& r, int size) {
    int last = 8, next = 8;
    for (int j = 0; j < size; ++j) {
        if (next != 0) {
            const int32_t delta = r.se();
            if (r.failed() || delta < -128 || delta > 127) return false;
            next = (last + delta + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
    return !r.failed();
}

// Only these profiles carry the chroma format, bit depth and scaling fields; reading them for
// another profile would misplace the rest.
bool isHighProfile(int profile) {
    switch (profile) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
        return true;
    default:
        return false;
    }
}

} // namespace

std::optional<SPSInfo> H264SPSParser::parse(std::span<const uint8_t> nal) {
    if (nal.size() < 4 || (nal[0] & 0x1F) != 7) return std::nullopt;
    const std::vector<uint8_t> rbsp = BitReader::unescape(nal, 1);
    BitReader r(rbsp);
    SPSInfo info;
    info.profile = int(r.bits(8));
    info.constraintFlags = int(r.bits(8));
    info.level = int(r.bits(8));
    if (r.ue() > 31) return std::nullopt; // seq_parameter_set_id
    bool separateColourPlanes = false;
    if (isHighProfile(info.profile)) {
        info.chromaFormat = int(r.ue());
        if (info.chromaFormat > 3) return std::nullopt;
        if (info.chromaFormat == 3) separateColourPlanes = r.flag();
        const uint32_t depthLuma = r.ue();
        const uint32_t depthChroma = r.ue();
        if (depthLuma > 6 || depthChroma > 6) return std::nullopt;
        info.bitDepthLuma = int(depthLuma) + 8;
        info.bitDepthChroma = int(depthChroma) + 8;
        r.flag();       // qpprime_y_zero_transform_bypass_flag
        if (r.flag()) { // seq_scaling_matrix_present_flag
            // The first six lists have 16 entries (4x4 blocks), the others 64 (8x8).
            const int lists = info.chromaFormat != 3 ? 8 : 12;
            for (int i = 0; i < lists; ++i)
                if (r.flag() && !skipScalingList(r, i < 6 ? 16 : 64)) return std::nullopt;
        }
    }
    if (r.ue() > 12) return std::nullopt; // log2_max_frame_num_minus4
    const uint32_t pocType = r.ue();
    if (pocType > 2) return std::nullopt;
    if (pocType == 0) {
        if (r.ue() > 12) return std::nullopt; // log2_max_pic_order_cnt_lsb_minus4
    } else if (pocType == 1) {
        r.flag();
        r.se();
        r.se();
        const uint32_t cycle = r.ue();
        if (cycle > 255) return std::nullopt;
        for (uint32_t i = 0; i < cycle && !r.failed(); ++i)
            r.se();
    }
    r.ue();   // max_num_ref_frames
    r.flag(); // gaps_in_frame_num_value_allowed_flag
    // Stored minus one: 119 means 120 macroblocks, 1920 samples. Should the addition wrap to 0,
    // the crop test below rejects the size, as 0 >= 0.
    const uint32_t widthInMbs = r.ue() + 1;
    const uint32_t heightInMapUnits = r.ue() + 1;
    const bool frameMbsOnly = r.flag();
    if (!frameMbsOnly) r.flag(); // mb_adaptive_frame_field_flag
    r.flag();                    // direct_8x8_inference_flag
    uint32_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
    if (r.flag()) {
        cropLeft = r.ue();
        cropRight = r.ue();
        cropTop = r.ue();
        cropBottom = r.ue();
    }
    if (r.failed()) return std::nullopt;
    if (widthInMbs > kMaxSide / 16 || heightInMapUnits > kMaxSide / 16) return std::nullopt;

    const int64_t codedWidth = int64_t(widthInMbs) * 16;
    // When field coding is allowed, a map unit covers two macroblock rows: 34 units give 34 * 16 *
    // 2 = 1088 lines.
    const int64_t codedHeight = int64_t(heightInMapUnits) * 16 * (frameMbsOnly ? 1 : 2);
    if (codedHeight > kMaxSide || codedWidth * codedHeight > kMaxSamples) return std::nullopt;

    // Separately coded colour planes count as monochrome here, so cropping steps in single
    // samples.
    const int chromaArrayType = separateColourPlanes ? 0 : info.chromaFormat;
    const int subWidth = (chromaArrayType == 1 || chromaArrayType == 2) ? 2 : 1;
    const int subHeight = chromaArrayType == 1 ? 2 : 1;
    const int64_t unitX = chromaArrayType == 0 ? 1 : subWidth;
    // Crop offsets count chroma units, doubled vertically when field coding is allowed. For 4:2:0
    // frames a bottom crop of 4 removes 8 lines, 1088 to 1080.
    const int64_t unitY = (chromaArrayType == 0 ? 1 : subHeight) * (frameMbsOnly ? 1 : 2);
    const int64_t cropX = unitX * (int64_t(cropLeft) + cropRight);
    const int64_t cropY = unitY * (int64_t(cropTop) + cropBottom);
    // Leaves at least one sample each way; the 64-bit sums keep huge offsets from wrapping past
    // this test.
    if (cropX >= codedWidth || cropY >= codedHeight) return std::nullopt;

    info.codedWidth = int(codedWidth);
    info.codedHeight = int(codedHeight);
    info.width = int(codedWidth - cropX);
    info.height = int(codedHeight - cropY);
    return info;
}

} // namespace qv::media
