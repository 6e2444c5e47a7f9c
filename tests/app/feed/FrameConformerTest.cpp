// Conforming decoded frames for the virtual camera: pass-through or letterboxed copies.

#include "app/feed/FrameConformer.h"
#include "platform/log/MemorySink.h"
#include "platform/media/FourCC.h"

#include <gtest/gtest.h>

#include <cstring>

namespace qv::feed {
namespace {

using media::kPixelFormat420v;
using media::kPixelFormatBGRA;

// Fills each plane with one flat value, so a test can tell picture from border by reading single
// bytes: 200 for BGRA and for luma, 90 for chroma.
std::shared_ptr<media::PixelBuffer> picture(int w, int h, uint32_t format, bool shared) {
    auto buffer =
        media::PixelBuffer::create(w, h, format, shared).value();
    for (size_t p = 0; p < buffer->planeCount(); ++p) {
        const uint8_t value = format == kPixelFormatBGRA ? 200 : (p == 0 ? 200 : 90);
        // The size is row stride times the plane's own row count, because a stride may exceed the
        // visible width and the chroma plane has fewer rows than h.
        std::memset(buffer->baseAddressOfPlane(p), value,
                    buffer->bytesPerRowOfPlane(p) * size_t(buffer->heightOfPlane(p)));
    }
    return buffer;
}

class FrameConformerTest : public ::testing::Test {
protected:
    // The conformer is not handed this sink, yet its lines are read here, so the sink has to be
    // alive while frames are conformed.
    log::MemorySink sink;
    FrameConformer conformer{log::Logger("com.lantrel.QuorviMac", "app")};
};

struct ConformCase {
    int w, h;
    uint32_t format;
    bool shared;
    int expectedW, expectedH; // 0: passed through
    std::string line;
};

// Format, backing and size each decide on their own. An unshared 1280x720 frame is copied up to
// 1920x1080, 1920x1200 is too tall for that and goes to 3840x2160, and 4096x2160 is copied for its
// width alone. A small size is no reason to copy: 2x2 passes through.
TEST_F(FrameConformerTest, FramesThatSuitPassThroughOthersAreLetterboxedIntoTheNextTarget) {
    const std::vector<ConformCase> cases{
        {1280, 720, kPixelFormat420v, true, 0, 0, ""},
        {3840, 2160, kPixelFormat420v, true, 0, 0, ""},
        {2, 2, kPixelFormat420v, true, 0, 0, ""},
        {1280, 720, kPixelFormat420v, false, 1920, 1080,
         "QuorviMac: conforming 1280x720 (420v=true IOSurface=false) -> 1920x1080 for the virtual camera"},
        {1920, 1200, kPixelFormatBGRA, true, 3840, 2160,
         "QuorviMac: conforming 1920x1200 (420v=false IOSurface=true) -> 3840x2160 for the virtual camera"},
        {4096, 2160, kPixelFormat420v, true, 3840, 2160,
         "QuorviMac: conforming 4096x2160 (420v=true IOSurface=true) -> 3840x2160 for the virtual camera"},
        {1920, 1080, kPixelFormatBGRA, false, 1920, 1080,
         "QuorviMac: conforming 1920x1080 (420v=false IOSurface=false) -> 1920x1080 for the virtual camera"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        sink.clear();
        // A repeated conform to the same target is not logged again, so a conformer carried over
        // from the previous case could leave this case without its line. Two neighbouring cases
        // share the 3840x2160 target.
        FrameConformer fresh{log::Logger("com.lantrel.QuorviMac", "app")};
        auto source = picture(c.w, c.h, c.format, c.shared);
        auto out = fresh.conform(source);
        ASSERT_TRUE(out);
        if (c.expectedW == 0) {
            EXPECT_EQ(out, source); // the very same buffer, no copy
            EXPECT_TRUE(sink.lines().empty());
            continue;
        }
        EXPECT_NE(out, source);
        EXPECT_EQ(out->width(), c.expectedW);
        EXPECT_EQ(out->height(), c.expectedH);
        // Whatever format and backing came in, the copy has the form that the pass-through cases
        // have.
        EXPECT_EQ(out->pixelFormat(), kPixelFormat420v);
        EXPECT_TRUE(out->isIOSurfaceBacked());
        EXPECT_EQ(sink.count(c.line), 1) << testing::PrintToString(sink.lines());
    }
}

TEST_F(FrameConformerTest, ACopyKeepsTheAspectRatioWithBlackBorders) {
    auto out = conformer.conform(picture(640, 480, kPixelFormat420v, false)); // 4:3 into 16:9
    ASSERT_TRUE(out);
    // Fitting 480 rows to 1080 scales by 2.25, so the picture is 1440 wide and leaves 240 columns
    // on each side. The check on x makes sure that there are side borders at all before single
    // columns are read.
    const auto inside = media::PixelTransfer::letterboxRect(640, 480, 1920, 1080, true);
    ASSERT_GT(inside.x, 0);
    const uint8_t* y = out->baseAddressOfPlane(0);
    const uint8_t* uv = out->baseAddressOfPlane(1);
    const size_t yRow = out->bytesPerRowOfPlane(0), uvRow = out->bytesPerRowOfPlane(1);
    // First, middle and last row: the picture fills the whole height, so each of them must show
    // border, picture, border.
    for (int row : {0, 540, 1079}) {
        // In video-range 4:2:0, black is luma 16 with both chroma values at the neutral 128, not
        // zero bytes.
        EXPECT_EQ(y[row * yRow + 0], 16);                // left border
        EXPECT_EQ(y[row * yRow + 1919], 16);             // right border
        EXPECT_NEAR(y[row * yRow + 960], 200, 2);        // picture
        EXPECT_EQ(uv[(row / 2) * uvRow + 0], 128);       // border chroma
        // Chroma has half the rows, so luma row 1079 uses chroma row 539. Cb and Cr alternate,
        // which puts byte 960 at pair 480, under luma column 960.
        EXPECT_NEAR(uv[(row / 2) * uvRow + 960], 90, 2); // picture chroma (Cb of pair 480)
    }
}

TEST_F(FrameConformerTest, SwitchingTargetsRemakesThePoolAndLogsOncePerSwitch) {
    const std::string small =
        "QuorviMac: conforming 1280x720 (420v=true IOSurface=false) -> 1920x1080 for the virtual camera";
    const std::string large =
        "QuorviMac: conforming 2560x1440 (420v=true IOSurface=false) -> 3840x2160 for the virtual camera";
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(conformer.conform(picture(1280, 720, kPixelFormat420v, false)));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(conformer.conform(picture(2560, 1440, kPixelFormat420v, false)));
    // Going back to the first target counts as a switch too, so the small line appears a second
    // time: seven frames, three lines.
    ASSERT_TRUE(conformer.conform(picture(1280, 720, kPixelFormat420v, false)));
    EXPECT_EQ(sink.count(small), 2);
    EXPECT_EQ(sink.count(large), 1);
    EXPECT_EQ(conformer.scaledPoolSize(), std::make_pair(1920, 1080));
}

TEST_F(FrameConformerTest, NoMoreThanEightCopiesAreOutAtOnceAndTheNinthFailsSilently) {
    std::vector<std::shared_ptr<media::PixelBuffer>> held;
    for (int i = 0; i < FrameConformer::kPoolAllocationThreshold; ++i) {
        // Holding the returned pointers keeps the buffers out of the pool; a dropped result would
        // free its place and the limit would not be reached.
        held.push_back(conformer.conform(picture(640, 480, kPixelFormat420v, false)));
        ASSERT_TRUE(held.back());
    }
    // The first copy logged its conforming line; clearing it lets the next check speak for the
    // failed ninth frame alone.
    sink.clear();
    EXPECT_FALSE(conformer.conform(picture(640, 480, kPixelFormat420v, false)));
    EXPECT_TRUE(sink.lines().empty());
    EXPECT_EQ(conformer.buffersInUse(), 8);
    held.pop_back(); // one comes back: the next frame has a buffer again
    EXPECT_TRUE(conformer.conform(picture(640, 480, kPixelFormat420v, false)));
}

} // namespace
} // namespace qv::feed
