/*
 * Runs real encoded H.264 and HEVC streams through decompression sessions and compares the
 * pictures with the encoder's source pictures. Each test makes an encoder, derives the format
 * description from it, opens a session on that format and feeds samples in coding order, gathering
 * results through the output handler. The tests cover delivery, picture memory, the change of
 * threading, scaled BGRA output, damaged samples and refusals. Since coding is lossy, the
 * comparisons use a signal-to-noise floor of 35 dB or wide colour bounds rather than equal bytes.
 */
#include "platform/media/DecompressionSession.h"
#include "tests/platform/media/MediaTestStreams.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

namespace qv::media {
namespace {

// One call of the output handler, kept so that a test can count the calls as well as inspect them.
struct Output {
    Status status;
    std::shared_ptr<PixelBuffer> buffer;
    CMTime pts;
};

// Opens a session for a test; a refused creation is recorded as a test failure together with its
// status.
std::unique_ptr<DecompressionSession> open(FormatDescription::Ptr format,
                                           DecompressionSession::Attributes a = {}) {
    auto made = DecompressionSession::create(format, a);
    if (!made) ADD_FAILURE() << "session status " << made.error();
    return std::move(made).value();
}

// The parameter is true for HEVC and false for H.264.
class DecompressionSessionCodecTest : public ::testing::TestWithParam<bool> {};

// Each sample's picture reaches the handler before decodeFrame returns, as NV12 in shared
// memory, close to the source and stamped with the sample's time.
TEST_P(DecompressionSessionCodecTest, DecodesEachSampleBeforeReturning) {
    const bool hevc = GetParam();
    auto enc = teststreams::encoder(hevc, 176, 144);
    auto format = teststreams::describe(*enc);
    auto session = open(format);
    for (int i = 0; i < 12; ++i) {
        auto au = enc->encodeNext().value();
        // Starts empty for each sample and is checked right after decodeFrame, so a picture
        // delivered late would show as a count of 0 and one delivered twice as 2.
        std::vector<Output> out;
        const Status s = session->decodeFrame(*teststreams::sample(au.bytes, format, au.timestampMs), 0,
                                              [&](Status st, std::shared_ptr<PixelBuffer> b, CMTime pts) {
                                                  out.push_back({st, std::move(b), pts});
                                              });
        ASSERT_EQ(s, status::ok);
        ASSERT_EQ(out.size(), 1u) << "frame " << i;
        ASSERT_EQ(out[0].status, status::ok);
        const PixelBuffer& b = *out[0].buffer;
        EXPECT_EQ(b.pixelFormat(), kPixelFormat420v);
        EXPECT_EQ(b.width(), 176);
        EXPECT_EQ(b.height(), 144);
        EXPECT_TRUE(b.isIOSurfaceBacked());
        // The stamp is in milliseconds, hence the timescale of 1000: a stamp of 40 is 40/1000 s.
        EXPECT_EQ(out[0].pts, CMTime::make(au.timestampMs, 1000));
        EXPECT_EQ(b.attachmentString(attachment::yCbCrMatrix), std::string(attachment::itu_R_709_2));
        // The source is looked up by the frame index the encoder reported. Row lengths come from
        // the buffer, since a plane's rows may be longer than the picture is wide.
        const double psnr = enc->sourcePicture(au.frameIndex)
                                .psnrOfNV12(b.baseAddressOfPlane(0), int(b.bytesPerRowOfPlane(0)),
                                            b.baseAddressOfPlane(1), int(b.bytesPerRowOfPlane(1)));
        EXPECT_GE(psnr, 35.0) << "frame " << i;
    }
}

// Applies to every parameterized test of this suite, including those further down, so each runs
// once per codec.
INSTANTIATE_TEST_SUITE_P(Codecs, DecompressionSessionCodecTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "HEVC" : "H264"; });

// Pictures the consumer still holds keep their content while later ones are decoded (the
// decoder may not recycle their memory), and released pictures' memory is used again.
TEST_P(DecompressionSessionCodecTest, HeldPicturesStayIntactAndMemoryIsReused) {
    const bool hevc = GetParam();
    auto enc = teststreams::encoder(hevc, 208, 120);
    auto format = teststreams::describe(*enc);
    auto session = open(format);
    std::vector<std::pair<int64_t, std::shared_ptr<PixelBuffer>>> held;
    // Base addresses seen so far; a recycled surface shows up again under an address already in
    // the set.
    std::set<const uint8_t*> memory;
    for (int i = 0; i < 40; ++i) {
        auto au = enc->encodeNext().value();
        // Local to the loop body, so a picture that is not put in held loses this reference before
        // the next sample is decoded.
        std::shared_ptr<PixelBuffer> picture;
        session->decodeFrame(*teststreams::sample(au.bytes, format, au.timestampMs), 0,
                             [&](Status, std::shared_ptr<PixelBuffer> b, CMTime) { picture = std::move(b); });
        ASSERT_TRUE(picture);
        memory.insert(picture->baseAddress());
        if (i < 10) held.emplace_back(au.frameIndex, picture); // the rest are dropped at once
    }
    // Checked only after all 40 samples: a held surface that a later picture had overwritten would
    // no longer resemble its own source frame.
    for (const auto& [index, b] : held)
        EXPECT_GE(
            enc->sourcePicture(index).psnrOfNV12(b->baseAddressOfPlane(0), int(b->bytesPerRowOfPlane(0)),
                                                 b->baseAddressOfPlane(1), int(b->bytesPerRowOfPlane(1))),
            35.0)
            << "frame " << index;
    EXPECT_LT(memory.size(), 25u); // 10 held, a few references, the rest recycled
}

// One thread decodes while it keeps pace; a session that falls behind (here: at once, share
// 0) takes more threads at the next random-access picture, frame threads on a stream of one
// slice without wavefront rows, slice threads on one with them, and no picture is lost,
// spoilt or handed out twice across the change.
TEST_P(DecompressionSessionCodecTest, TakesMoreThreadsAtARandomAccessPictureOnlyWhenBehind) {
    const bool hevc = GetParam();
    struct Case {
        // Share of the frame interval that decoding may take before the session counts as behind.
        // With 0 any measurable cost exceeds it, so the outcome does not hang on the speed of the
        // machine.
        double share;
        bool wavefront;
        DecoderThreading::Mode after;
    };
    const std::vector<Case> cases = {
        {0.75, false, DecoderThreading::Mode::single}, // small pictures decode in well under 3/4 of 33 ms
        {0.0, false, DecoderThreading::Mode::frames},
        {0.0, true, hevc ? DecoderThreading::Mode::slices : DecoderThreading::Mode::frames},
    };
    for (const auto& c : cases) {
        sim::TestPatternEncoder::Options o;
        o.codec = hevc ? sim::TestPatternEncoder::Codec::hevc : sim::TestPatternEncoder::Codec::h264;
        o.width = 192;
        o.height = 108;
        // With 60 frames, the only random-access picture after the start is frame 40, which leaves
        // 20 frames to show the stream intact after the change.
        o.keyframeInterval = 40;
        o.wavefront = c.wavefront;
        auto enc = sim::TestPatternEncoder::create(o).value();
        auto format = teststreams::describe(*enc);
        DecompressionSession::Attributes a;
        a.moreThreadsAboveDecodeShare = c.share;
        // A fixed count keeps the decision independent of the machine. It must be above one, as a
        // single CPU gives the policy nothing to switch to.
        a.cpus = 3;
        auto session = open(format, a);
        std::vector<std::pair<int64_t, std::shared_ptr<PixelBuffer>>> pictures; // by timestamp
        auto handler = [&](Status st, std::shared_ptr<PixelBuffer> b, CMTime pts) {
            EXPECT_EQ(st, status::ok);
            pictures.emplace_back(pts.value(), std::move(b));
        };
        // The handler sees only the time stamp, so this map leads from it back to the frame
        // number.
        std::map<int64_t, int64_t> frameOfStamp;
        for (int i = 0; i < 60; ++i) {
            auto au = enc->encodeNext().value();
            frameOfStamp[au.timestampMs] = au.frameIndex;
            ASSERT_EQ(session->decodeFrame(*teststreams::sample(au.bytes, format, au.timestampMs), 0, handler),
                      status::ok);
            // Being behind from the first frames on must not change anything early: frame 39 is
            // still decoded in single mode, and frame 40 is the first in the new one.
            const auto expected = i >= 40 ? c.after : DecoderThreading::Mode::single;
            EXPECT_EQ(session->threadingMode(), expected) << "frame " << i << " share " << c.share;
            // Frame threads hold pictures back while they work in parallel, so the running count
            // is checked only in the other two modes.
            if (expected != DecoderThreading::Mode::frames) {
                EXPECT_EQ(pictures.size(), size_t(i + 1)) << "one thread and slice threads hand out at once";
            }
        }
        // Brings out the pictures still inside the decoder; without it the count below could fall
        // short of 60 with frame threads.
        session->waitForAsynchronousFrames();
        ASSERT_EQ(pictures.size(), 60u) << "share " << c.share << " wavefront " << c.wavefront;
        for (size_t i = 0; i < pictures.size(); ++i) {
            const auto& [stamp, picture] = pictures[i];
            // Position i must hold frame i, so with 60 pictures in total a lost, repeated or
            // swapped one fails here.
            ASSERT_EQ(frameOfStamp.at(stamp), int64_t(i)) << "in order, each once";
            ASSERT_TRUE(picture);
            EXPECT_GE(enc->sourcePicture(int64_t(i))
                          .psnrOfNV12(picture->baseAddressOfPlane(0), int(picture->bytesPerRowOfPlane(0)),
                                      picture->baseAddressOfPlane(1), int(picture->bytesPerRowOfPlane(1))),
                      35.0)
                << "frame " << i;
        }
    }
}

TEST(DecompressionSessionTest, BGRAOutputAndScaling) {
    auto enc = teststreams::encoder(false, 160, 120);
    auto format = teststreams::describe(*enc);
    DecompressionSession::Attributes a;
    a.pixelFormat = kPixelFormatBGRA;
    // Twice the coded 160x120 in both directions, so the session has to scale as well as convert
    // the colours.
    a.width = 320;
    a.height = 240;
    a.ioSurfaceBacked = false;
    auto session = open(format, a);
    auto au = enc->encodeNext().value();
    std::shared_ptr<PixelBuffer> picture;
    session->decodeFrame(*teststreams::sample(au.bytes, format, 0), 0,
                         [&](Status, std::shared_ptr<PixelBuffer> b, CMTime) { picture = b; });
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->pixelFormat(), kPixelFormatBGRA);
    EXPECT_EQ(picture->width(), 320);
    EXPECT_FALSE(picture->isIOSurfaceBacked());
    // Bottom left lies in the luma ramp's dark end... check instead the yellow bar (2nd of 8).
    const uint8_t* px = picture->baseAddress() + size_t(150) * picture->bytesPerRow() + size_t(60) * 4;
    // Eight bars across 320 pixels are 40 wide each, so x = 60 is the middle of the second, away
    // from edges blurred by scaling. The bounds are loose because coding and colour conversion
    // shift the values.
    EXPECT_LT(px[0], 60);  // blue low
    EXPECT_GT(px[1], 150); // green high
    EXPECT_GT(px[2], 150); // red high
    EXPECT_EQ(px[3], 255);
}

// Damaged and random data must never crash the decoder; it is refused or reported per picture.
TEST(DecompressionSessionTest, CorruptSamplesAreReportedNotFatal) {
    for (bool hevc : {false, true}) {
        auto enc = teststreams::encoder(hevc, 128, 96);
        auto format = teststreams::describe(*enc);
        auto session = open(format);
        // Fixed seeds make the damage the same on every run, so a failure can be repeated.
        std::mt19937 rng(hevc ? 7 : 3);
        // A sample may add to failures twice, through the handler and through the returned status,
        // so the test asks only for more than zero.
        int failures = 0, pictures = 0;
        auto handler = [&](Status st, std::shared_ptr<PixelBuffer> b, CMTime) {
            if (st != status::ok) ++failures;
            if (b) ++pictures;
        };
        for (int i = 0; i < 30; ++i) {
            auto au = enc->encodeNext().value();
            std::vector<uint8_t> bytes = au.bytes;
            // Samples go in threes: intact, altered, random. The index stays between 8 and the
            // last byte, and the XOR operand is between 1 and 255, so each step really changes the
            // byte it hits.
            if (i % 3 == 1) // flip bytes behind the slice header
                for (int k = 0; k < 20; ++k)
                    bytes[8 + rng() % (bytes.size() - 8)] ^= uint8_t(1 + rng() % 255);
            // Builds a start code 00 00 00 01, then the unit header, which is one byte in H.264
            // and two in HEVC. Both headers carry type 1, an ordinary non-key slice, so the
            // decoder gets as far as parsing the random bytes.
            if (i % 3 == 2) { // random payload in a NAL unit of slice type
                bytes.assign(4, 0);
                bytes[3] = 1;
                bytes.push_back(hevc ? 0x02 : 0x41);
                if (hevc) bytes.push_back(0x01);
                for (int k = 0; k < 200; ++k)
                    bytes.push_back(uint8_t(rng()));
            }
            // Refusal by return value counts as much as a bad status given to the handler.
            if (session->decodeFrame(*teststreams::sample(bytes, format, uint32_t(i)), 0, handler) !=
                status::ok)
                ++failures;
        }
        // The intact samples, beginning with the first, must still yield pictures.
        EXPECT_GT(pictures, 0);
        EXPECT_GT(failures, 0) << (hevc ? "HEVC" : "H.264");
    }
}

TEST(DecompressionSessionTest, InvalidatedSessionRefusesSamples) {
    auto enc = teststreams::encoder(false, 64, 64);
    auto format = teststreams::describe(*enc);
    auto session = open(format);
    auto au = enc->encodeNext().value();
    // The sample is encoded beforehand and is valid, so the refusal comes from the session's state
    // and not from the data.
    session->invalidate();
    EXPECT_EQ(session->decodeFrame(*teststreams::sample(au.bytes, format, 0), 0, {}), status::invalidSession);
}

TEST(DecompressionSessionTest, UncompressedFormatHasNoDecoder) {
    // A raw pixel format is a valid description but names no codec, so the refusal is expected
    // from create itself, before any sample is sent.
    auto format = FormatDescription::createVideo(kPixelFormat420v, 64, 64).value();
    auto made = DecompressionSession::create(format, {});
    ASSERT_TRUE(!made.ok());
    EXPECT_EQ(made.error(), status::couldNotFindVideoDecoder);
}

} // namespace
} // namespace qv::media
