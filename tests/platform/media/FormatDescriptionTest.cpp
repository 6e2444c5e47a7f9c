/*
 * Checks how format descriptions are derived from H.264 and HEVC parameter sets, and the small
 * types they rest on: the bit reader, media times, block buffers and sample buffers. Valid
 * parameter sets come from the test encoder. A small bit writer makes H.264 ones with sizes and
 * cropping of its own choosing, and broken ones are cut down from valid ones. The descriptions are
 * then compared with the picture size, the configuration record and the attachments of pixel
 * buffers.
 */
#include "platform/media/FormatDescription.h"
#include "platform/media/BitReader.h"
#include "platform/media/CodecConfigurationRecord.h"
#include "platform/media/FourCC.h"
#include "platform/media/H264SPSParser.h"
#include "platform/media/HEVCSPSParser.h"
#include "platform/media/PixelBuffer.h"
#include "tests/platform/media/MediaTestStreams.h"

#include <gtest/gtest.h>

namespace qv::media {
namespace {

using teststreams::nalUnits;

// Writes H.264 syntax for hand-made parameter sets.
class BitWriter {
public:
    // Writes the lowest n bits of v, highest first. With n = 0 it writes nothing, which ue relies
    // on for the value 0.
    void bits(uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i)
            bit((v >> i) & 1);
    }
    // Exp-Golomb code: v + 1 in binary, preceded by one zero for each bit after its first. For v =
    // 5 that is 6, or 110, so len is 2 and the output is 00110.
    void ue(uint32_t v) {
        const uint64_t x = uint64_t(v) + 1;
        int len = 0;
        while ((x >> len) > 1)
            ++len;
        bits(0, len);
        bits(uint32_t(x), len + 1);
    }
    // Call once, at the end, because the padding becomes part of the data. No emulation prevention
    // bytes are inserted, so the written fields must not produce sequences that need them.
    std::vector<uint8_t> finish() {
        bit(1); // rbsp_stop_one_bit
        while (count_ % 8)
            bit(0);
        return bytes_;
    }

private:
    // Fills bytes from the top bit down and starts a new one at every eighth bit. With count_ at
    // 10, the mask is 0x80 >> 2 = 0x20 in the second byte.
    void bit(uint32_t b) {
        if (count_ % 8 == 0) bytes_.push_back(0);
        if (b) bytes_.back() |= uint8_t(0x80 >> (count_ % 8));
        ++count_;
    }
    std::vector<uint8_t> bytes_;
    size_t count_ = 0;
};

// Baseline-profile SPS with the given size in macroblocks and frame cropping.
std::vector<uint8_t> h264Sps(uint32_t widthMbs, uint32_t heightMbs, uint32_t cropRight = 0,
                             uint32_t cropBottom = 0) {
    BitWriter w;
    w.bits(66, 8);
    w.bits(0, 8);
    w.bits(30, 8);
    w.ue(0); // sps id
    w.ue(0); // log2_max_frame_num_minus4
    // Type 2 needs no further fields, while types 0 and 1 would have to be followed by more
    // syntax.
    w.ue(2); // poc type
    w.ue(1); // max_num_ref_frames
    w.bits(0, 1);
    // Sizes are stored minus one, so both arguments must be at least 1.
    w.ue(widthMbs - 1);
    w.ue(heightMbs - 1);
    w.bits(1, 1); // frame_mbs_only
    w.bits(1, 1); // direct_8x8
    // One cropping unit is two luma pixels here. A cropRight of 5 removes 10 columns, and 32
    // removes all 64 columns of a picture four macroblocks wide.
    const bool crop = cropRight || cropBottom;
    w.bits(crop, 1);
    if (crop) {
        // The order is left, right, top, bottom, with left and top always zero.
        w.ue(0);
        w.ue(cropRight);
        w.ue(0);
        w.ue(cropBottom);
    }
    w.bits(0, 1); // vui
    // The unit header, type 7 for an SPS, is placed in front of the bits written above.
    std::vector<uint8_t> nal{0x67};
    auto body = w.finish();
    nal.insert(nal.end(), body.begin(), body.end());
    return nal;
}

TEST(BitReaderTest, ExpGolombAndEmulationPrevention) {
    const std::vector<uint8_t> nal{0x67, 0x00, 0x00, 0x03, 0x01, 0x4C};
    // Skips the one header byte and drops the 03 that follows two zero bytes.
    auto rbsp = BitReader::unescape(nal, 1);
    EXPECT_EQ(rbsp, (std::vector<uint8_t>{0x00, 0x00, 0x01, 0x4C}));
    BitReader r(rbsp);
    // The 32 bits are 23 zeros, a 1, then 010, 011 and 00. The last two zeros never reach a 1, so
    // the final read runs out of data.
    EXPECT_EQ(r.bits(23), 0u);
    EXPECT_EQ(r.ue(), 0u); // the 1 ending 0x01
    EXPECT_EQ(r.ue(), 1u); // 010
    EXPECT_EQ(r.se(), -1); // 011 -> k=2 -> -1
    EXPECT_FALSE(r.failed());
    // The 0 returned on failure is also a legal value, so only failed() tells the two apart.
    EXPECT_EQ(r.ue(), 0u); // 0 then end of data
    EXPECT_TRUE(r.failed());
}

TEST(BitReaderTest, OverlongCodeFails) {
    // These 64 zero bits contain no 1 to end the prefix, and it is already too long for a 32-bit
    // value.
    const std::vector<uint8_t> zeros(8, 0);
    BitReader r(zeros);
    r.ue();
    EXPECT_TRUE(r.failed());
}

struct StreamSize {
    bool hevc;
    int width;
    int height;
};

class FormatFromEncoderTest : public ::testing::TestWithParam<StreamSize> {};

// Sizes that are not whole coding blocks are cropped: the description reports the picture size.
TEST_P(FormatFromEncoderTest, DimensionsAreTheCroppedPictureSize) {
    const auto p = GetParam();
    auto enc = teststreams::encoder(p.hevc, p.width, p.height);
    auto d = teststreams::describe(*enc);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->codecType(), p.hevc ? kCodecTypeHEVC : kCodecTypeH264);
    EXPECT_EQ(d->width(), p.width);
    EXPECT_EQ(d->height(), p.height);
    EXPECT_EQ(d->nalUnitHeaderLength(), 4);
    const auto& record = d->decoderConfigurationRecord();
    ASSERT_GT(record.size(), 6u);
    EXPECT_EQ(record[0], 1); // configurationVersion
    if (p.hevc) {
        // The low two bits hold the length size minus one, so 3 stands for the four bytes checked
        // above.
        EXPECT_EQ(record[21] & 3, 3); // lengthSizeMinusOne
        EXPECT_EQ(record[22], 3);     // three arrays: VPS, SPS, PPS
    } else {
        EXPECT_EQ(record[4] & 3, 3);
        // Index 5 is the byte after a four-byte start code and the one-byte unit header.
        EXPECT_EQ(record[1], enc->parameterSets()[5]); // profile_idc copied from the SPS
    }
}

// In H.264, 1366 columns take 86 macroblocks, or 1376 pixels, with 10 cropped, and 1080 rows take
// 68, or 1088, with 8 cropped. 320 x 240 divides evenly and needs no cropping.
INSTANTIATE_TEST_SUITE_P(Sizes, FormatFromEncoderTest,
                         ::testing::Values(StreamSize{false, 320, 240}, StreamSize{false, 1366, 768},
                                           StreamSize{false, 1920, 1080}, StreamSize{true, 320, 240},
                                           StreamSize{true, 1366, 768}, StreamSize{true, 326, 182}));

TEST(FormatDescriptionTest, HandMadeSpsCroppingAndLimits) {
    const std::vector<uint8_t> pps{0x68, 0xCE, 0x3C, 0x80};
    // The spans only refer to the vectors, which stay alive for the length of the call.
    auto make = [&](const std::vector<uint8_t>& sps) {
        const std::array<std::span<const uint8_t>, 2> sets{std::span<const uint8_t>(sps), pps};
        return FormatDescription::createFromH264ParameterSets(sets, 4);
    };
    auto cropped = make(h264Sps(86, 48, 5, 0)); // 1376 - 2*5 = 1366
    ASSERT_TRUE(cropped.ok());
    EXPECT_EQ(cropped.value()->width(), 1366);
    EXPECT_EQ(cropped.value()->height(), 768);

    // 1001 macroblocks = 16016 pixels: more than any decoder here should allocate for.
    EXPECT_EQ((make(h264Sps(1001, 10))).error(), status::formatDescriptionInvalidParameter);
    // Cropping away the whole picture.
    EXPECT_EQ((make(h264Sps(4, 4, 32, 0))).error(), status::formatDescriptionInvalidParameter);
}

TEST(FormatDescriptionTest, ParameterSetsThatDoNotParseFail) {
    auto h264 = teststreams::encoder(false, 64, 64);
    auto hevc = teststreams::encoder(true, 64, 64);
    const auto a = nalUnits(h264->parameterSets()); // SPS, PPS
    const auto v = nalUnits(hevc->parameterSets()); // VPS, SPS, PPS
    const std::vector<uint8_t> empty;
    // Four bytes hold the header, profile, constraint flags and level, so the parser runs out at
    // the first variable-length field.
    const std::vector<uint8_t> truncatedSps(a[0].begin(), a[0].begin() + 4);
    const std::vector<uint8_t> truncatedHevcSps(v[1].begin(), v[1].begin() + 6);

    using Sets = std::vector<std::vector<uint8_t>>;
    struct Case {
        const char* name;
        bool hevc;
        Sets sets;
        int lengthSize;
    };
    // Each case breaks one rule. The length size case reuses the valid H.264 sets, so only the 3
    // can be at fault, as 1, 2 and 4 are the sizes the format allows.
    const std::vector<Case> cases{
        {"no sets", false, {}, 4},
        {"SPS only", false, {a[0]}, 4},
        {"PPS only", false, {a[1]}, 4},
        {"empty SPS", false, {empty, a[1]}, 4},
        {"truncated SPS", false, {truncatedSps, a[1]}, 4},
        {"HEVC units as H.264", false, v, 4},
        {"length size 3", false, a, 3},
        {"HEVC without VPS", true, {v[1], v[2]}, 4},
        {"HEVC empty VPS", true, {empty, v[1], v[2]}, 4},
        {"HEVC truncated SPS", true, {v[0], truncatedHevcSps, v[2]}, 4},
        {"H.264 units as HEVC", true, a, 4},
    };
    for (const auto& c : cases) {
        // Views into the vectors of c.sets, which outlive this loop pass.
        std::vector<std::span<const uint8_t>> spans(c.sets.begin(), c.sets.end());
        auto r = c.hevc ? FormatDescription::createFromHEVCParameterSets(spans, c.lengthSize)
                        : FormatDescription::createFromH264ParameterSets(spans, c.lengthSize);
        ASSERT_TRUE(!r.ok()) << c.name;
        EXPECT_EQ(r.error(), status::formatDescriptionInvalidParameter) << c.name;
    }
}

TEST(FormatDescriptionTest, ImageBufferDescriptionMatchesOnlySameColour) {
    auto buffer = PixelBuffer::create(64, 32, kPixelFormat420v).value();
    buffer->setAttachment(attachment::yCbCrMatrix, std::string(attachment::itu_R_709_2));
    buffer->setAttachment("Unrelated", int64_t(1));
    auto d = FormatDescription::createForImageBuffer(*buffer).value();
    EXPECT_EQ(d->codecType(), kPixelFormat420v);
    // Just the colour matrix is taken over; the unrelated attachment must not become part of the
    // format.
    EXPECT_EQ(d->extensions().size(), 1u);
    EXPECT_TRUE(d->matchesImageBuffer(*buffer));
    // The description keeps the matrix it was made with, so changing the buffer afterwards makes
    // the two disagree.
    buffer->setAttachment(attachment::yCbCrMatrix, std::string(attachment::itu_R_601_4));
    EXPECT_FALSE(d->matchesImageBuffer(*buffer));
    auto other = PixelBuffer::create(64, 30, kPixelFormat420v).value();
    EXPECT_FALSE(d->matchesImageBuffer(*other));

    // The second value is the presentation time checked at the end, and the third is left invalid
    // on purpose.
    SampleTimingInfo timing{CMTime::make(1, 30), CMTime::make(5, 1000), CMTime::invalid()};
    EXPECT_EQ(SampleBuffer::createReadyWithImageBuffer(buffer, d, timing).error(),
              status::sampleBufferInvalidMediaFormat);
    // Putting the old matrix back makes the same description fit again, which shows that the
    // refusal above came from the colour alone.
    buffer->setAttachment(attachment::yCbCrMatrix, std::string(attachment::itu_R_709_2));
    auto s = SampleBuffer::createReadyWithImageBuffer(buffer, d, timing).value();
    EXPECT_EQ(s->imageBuffer(), buffer);
    EXPECT_EQ(s->presentationTimeStamp(), CMTime::make(5, 1000));
}

TEST(CMTimeTest, ComparesAcrossTimescales) {
    EXPECT_EQ(CMTime::make(1, 30), CMTime::make(1000, 30000));
    // 0.033 is just below 1/30, about 0.0333. Comparing the raw values 33 and 1 would give the
    // opposite answer.
    EXPECT_LT(CMTime::make(33, 1000), CMTime::make(1, 30));
    // An invalid time sorts even before a negative one.
    EXPECT_LT(CMTime::invalid(), CMTime::make(-5, 1));
    EXPECT_EQ(CMTime::invalid(), CMTime());
    EXPECT_FALSE(CMTime::make(1, 0).isValid());
    EXPECT_EQ(CMTime::fromSeconds(0.5, 1000).value(), 500);
    EXPECT_DOUBLE_EQ(CMTime::make(1234, 1000).seconds(), 1.234);
}

TEST(BlockBufferTest, BoundsAreChecked) {
    EXPECT_EQ(BlockBuffer::create(0).error(), status::blockBufferBadLength);
    auto b = BlockBuffer::create(8).value();
    const uint8_t four[4] = {1, 2, 3, 4};
    // Four bytes at offset 4 end exactly at the buffer's length of 8 and fit. At offset 5 they
    // would end at 9, which is a length error, while offset 9 already starts outside.
    EXPECT_EQ(b->replaceDataBytes(four, 4), status::ok);
    EXPECT_EQ(b->replaceDataBytes(four, 5), status::blockBufferBadLength);
    EXPECT_EQ(b->replaceDataBytes(four, 9), status::blockBufferBadOffset);
    EXPECT_EQ(b->data()[8], 0); // padding
}

} // namespace
} // namespace qv::media
