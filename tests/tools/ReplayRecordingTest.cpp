/*
 * Proves that a recorded elementary stream loads as one unit per picture and that unusable files
 * are refused with a telling message. The streams are made in process with TestPatternEncoder,
 * written to a temporary directory and read back through ReplayRecording::load. The loaded units
 * are compared with the encoder's own access units and then decoded with libavcodec, so both the
 * splitting and the bytes are checked. Parameter sets travel apart from the units, so whoever
 * joins the two has to put the sets first.
 */
#include "tools/quorvi-sim/ReplayRecording.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <filesystem>
#include <fstream>
#include <string>

namespace qv::sim {
namespace {

using Codec = TestPatternEncoder::Codec;

// Binary mode keeps the file byte for byte equal to the vector; an empty vector leaves an empty
// file, which the "empty" row relies on.
void writeFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Each call makes a fresh encoder, so the stream starts again at its first frame. Failures are
// reported without ending the test, because the function returns a value; the result is then
// shorter than `frames`, which is why callers assert its size.
std::vector<TestPatternEncoder::AccessUnit> encode(const TestPatternEncoder::Options& o, int frames) {
    auto encoder = TestPatternEncoder::create(o);
    EXPECT_TRUE(encoder) << encoder.error();
    std::vector<TestPatternEncoder::AccessUnit> units;
    for (int i = 0; encoder && i < frames; ++i) {
        auto unit = (*encoder)->encodeNext();
        EXPECT_TRUE(unit) << unit.error();
        if (unit) units.push_back(*unit);
    }
    return units;
}

// How many pictures libavcodec decodes from the recording, parameter sets first.
int decodedPictures(const ReplayRecording& r, Codec codec) {
    const AVCodec* decoder = avcodec_find_decoder(codec == Codec::hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(decoder);
    ctx->thread_count = 1;
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    int pictures = 0;
    if (avcodec_open2(ctx, decoder, nullptr) == 0) {
        // Runs one step past the last unit: with 7 units, i = 7 sends a null packet, which makes
        // the decoder give up the pictures it still holds.
        for (size_t i = 0; i <= r.units().size(); ++i) {
            std::vector<uint8_t> bytes;
            if (i < r.units().size()) {
                if (i == 0) bytes = r.parameterSets();
                bytes.insert(bytes.end(), r.units()[i].bytes.begin(), r.units()[i].bytes.end());
                // libavcodec may read beyond the end of a packet, so the buffer gets zeroed
                // padding that packet->size leaves out.
                bytes.resize(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE);
                packet->data = bytes.data();
                packet->size = int(bytes.size() - AV_INPUT_BUFFER_PADDING_SIZE);
            }
            avcodec_send_packet(ctx, i < r.units().size() ? packet : nullptr); // then drain
            while (avcodec_receive_frame(ctx, frame) == 0) {
                // A picture the decoder had to patch up still comes out, but flagged. Not counting
                // it lets damage in a unit show as a low total.
                if (frame->decode_error_flags == 0) ++pictures;
                av_frame_unref(frame);
            }
        }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
    return pictures;
}

// Streams as other encoders lay them out: three-byte start codes, delimiters and SEI between
// pictures, a picture in several slices, parameter sets repeated before every key frame.
TEST(ReplayRecordingTest, LoadsElementaryStreamsAsOnePictureAUnit) {
    struct Row {
        const char* name;
        Codec codec;
        TestPatternEncoder::StartCodes startCodes;
        bool delimitersAndSei;
        int slices;
        bool repeatSets;
    };
    const Row rows[] = {
        {"h264 plain", Codec::h264, TestPatternEncoder::StartCodes::fourByte, false, 1, false},
        {"h264 three-byte, delimiters, SEI", Codec::h264, TestPatternEncoder::StartCodes::threeByte, true, 1,
         true},
        {"h264 three slices, mixed start codes", Codec::h264, TestPatternEncoder::StartCodes::mixed, false, 3,
         true},
        {"hevc plain", Codec::hevc, TestPatternEncoder::StartCodes::fourByte, false, 1, false},
        {"hevc two slices, delimiters, SEI", Codec::hevc, TestPatternEncoder::StartCodes::threeByte, true, 2,
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TestPatternEncoder::Options o;
        o.codec = row.codec;
        o.width = 192;
        o.height = 108;
        // Seven frames at an interval of 3 span more than one key-frame period, so repeated sets
        // also turn up in mid-stream.
        o.keyframeInterval = 3;
        o.startCodes = row.startCodes;
        o.accessUnitDelimiters = row.delimitersAndSei;
        o.sei = row.delimitersAndSei;
        o.slices = row.slices;
        // This encoder only supplies the parameter sets. encode() makes its own from the same
        // options, so the sets of one have to fit the units of the other.
        auto encoder = TestPatternEncoder::create(o);
        ASSERT_TRUE(encoder) << encoder.error();
        const auto sets = (*encoder)->parameterSets();
        const auto units = encode(o, 7);
        ASSERT_EQ(units.size(), 7u);
        std::vector<uint8_t> stream;
        for (const auto& unit : units) {
            if (stream.empty() || (row.repeatSets && unit.keyframe))
                stream.insert(stream.end(), sets.begin(), sets.end());
            stream.insert(stream.end(), unit.bytes.begin(), unit.bytes.end());
        }
        const test::TempDir dir("quorvi-replay");
        writeFile(dir / "stream", stream);

        auto loaded = ReplayRecording::load((dir / "stream").string(), row.codec, 60);
        ASSERT_TRUE(loaded) << loaded.error();
        const ReplayRecording& r = **loaded;
        // Slices, delimiters and SEI must not open units of their own: the three-slice row still
        // gives 7 units, not 21. Stopping here on a mismatch also keeps the indexing below in
        // range.
        ASSERT_EQ(r.units().size(), units.size());
        for (size_t i = 0; i < units.size(); ++i) {
            EXPECT_EQ(r.units()[i].keyframe, units[i].keyframe) << i;
            EXPECT_EQ(r.units()[i].frameIndex, int64_t(i));
            // Times follow from the index and the 60 frames a second given to load(), rounded down
            // to whole milliseconds: unit 1 is at 16, unit 2 at 33, unit 6 at 100.
            EXPECT_EQ(r.units()[i].timestampMs, uint32_t(i * 1000 / 60));
        }
        EXPECT_TRUE(r.matches(TestPatternEncoder::Options{})); // plays as recorded, whatever is asked
        EXPECT_EQ(decodedPictures(r, row.codec), 7);
    }
}

TEST(ReplayRecordingTest, RefusesFilesItCannotReplay) {
    TestPatternEncoder::Options o;
    o.width = 192;
    o.height = 108;
    auto encoder = TestPatternEncoder::create(o);
    ASSERT_TRUE(encoder) << encoder.error();
    const auto sets = (*encoder)->parameterSets();
    const auto units = encode(o, 2);
    ASSERT_EQ(units.size(), 2u);
    // Takes pointers because an initializer list would otherwise copy every vector once more.
    auto join = [](std::initializer_list<const std::vector<uint8_t>*> parts) {
        std::vector<uint8_t> out;
        for (const auto* p : parts)
            out.insert(out.end(), p->begin(), p->end());
        return out;
    };
    struct Row {
        const char* name;
        std::vector<uint8_t> bytes;
        Codec codec;
        const char* error;
    };
    // units[0] is the key frame, so sets followed by units[1] alone give a stream with no place to
    // start decoding. The last row is H.264 that would load under its own codec; it fails because
    // the codec comes from the argument.
    const Row rows[] = {
        {"empty", {}, Codec::h264, "holds no H.264 SPS and PPS"},
        {"no parameter sets", join({&units[0].bytes, &units[1].bytes}), Codec::h264,
         "holds no H.264 SPS and PPS"},
        {"only parameter sets", sets, Codec::h264, "holds no pictures"},
        {"no key frame first", join({&sets, &units[1].bytes}), Codec::h264,
         "does not begin with a random-access picture"},
        {"H.264 read as HEVC", join({&sets, &units[0].bytes}), Codec::hevc, "holds no HEVC VPS, SPS and PPS"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const test::TempDir dir("quorvi-replay");
        writeFile(dir / "stream", row.bytes);
        auto loaded = ReplayRecording::load((dir / "stream").string(), row.codec, 30);
        ASSERT_FALSE(loaded);
        // Only part of the message is compared, so load() may put other text, such as the path,
        // around it.
        EXPECT_NE(loaded.error().find(row.error), std::string::npos) << loaded.error();
    }
    auto missing = ReplayRecording::load("/nonexistent/quorvi-replay.h264", Codec::h264, 30);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("cannot open /nonexistent/quorvi-replay.h264"), std::string::npos);
}

} // namespace
} // namespace qv::sim
