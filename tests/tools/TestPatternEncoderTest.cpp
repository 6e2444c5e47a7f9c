#include "tools/quorvi-sim/TestPatternEncoder.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qv::sim {
namespace {

// Camera content: the same frame number gives the same picture, the next one differs
// everywhere a little (fresh noise) and the frame code still reads back.
TEST(TestPatternEncoderTest, CameraContentHasFreshNoiseInEveryPicture) {
    using Content = TestPatternPicture::Content;
    const auto a = TestPatternPicture::render(640, 360, 10, Content::camera);
    const auto again = TestPatternPicture::render(640, 360, 10, Content::camera);
    const auto next = TestPatternPicture::render(640, 360, 11, Content::camera);
    EXPECT_EQ(a.y(), again.y());
    size_t differing = 0;
    for (size_t i = 0; i < a.y().size(); ++i)
        differing += a.y()[i] != next.y()[i];
    EXPECT_GT(double(differing) / double(a.y().size()), 0.5);
    EXPECT_EQ(TestPatternPicture::readFrameCode(next.y().data(), next.width(), next.width(), next.height()), 11u);
}

// With a bit rate the encoder keeps to it over the stream, and a key frame takes about the
// eighth of a second the rate is held over, not a second's worth.
TEST(TestPatternEncoderTest, ABitRateIsKeptAndKeyFramesStaySmall) {
    for (const bool hevc : {false, true}) {
        TestPatternEncoder::Options o;
        o.codec = hevc ? TestPatternEncoder::Codec::hevc : TestPatternEncoder::Codec::h264;
        o.width = 320;
        o.height = 180;
        o.framesPerSecond = 30;
        o.keyframeInterval = 30;
        o.content = TestPatternPicture::Content::camera;
        o.bitrateKbps = 1500;
        auto enc = TestPatternEncoder::create(o);
        ASSERT_TRUE(enc) << enc.error();
        size_t bytes = 0, largestKey = 0;
        constexpr int kFrames = 90;
        for (int i = 0; i < kFrames; ++i) {
            auto au = enc.value()->encodeNext();
            ASSERT_TRUE(au) << au.error();
            bytes += au->bytes.size();
            if (au->keyframe && i > 0) largestKey = std::max(largestKey, au->bytes.size());
        }
        const double kbps = double(bytes) * 8 / (kFrames / 30.0) / 1000;
        EXPECT_GT(kbps, 0.6 * o.bitrateKbps) << (hevc ? "HEVC" : "H.264");
        EXPECT_LT(kbps, 1.3 * o.bitrateKbps) << (hevc ? "HEVC" : "H.264");
        EXPECT_GT(largestKey, 0u);
        EXPECT_LT(double(largestKey) * 8 / 1000, 1.5 * o.bitrateKbps / 8.0) << (hevc ? "HEVC" : "H.264");
    }
    TestPatternEncoder::Options bad;
    bad.bitrateKbps = -1;
    EXPECT_FALSE(TestPatternEncoder::create(bad));
}

} // namespace
} // namespace qv::sim
