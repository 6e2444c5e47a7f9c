/*
 * Feeds pictures of known samples through QVFrameConverter and checks what comes out: size, pixel
 * format, colour attachments, single samples and the counts of its buffer pools. The index given
 * to a conversion picks a format description and the pool that goes with it, so the tests rely on
 * the table's order. An output buffer stays in use for as long as a test holds it, which is how
 * the limits are reached and how reuse is seen. The fixture builds a new converter for each test,
 * so pools and draw counts start from nothing.
 */
#include "extension/QVFrameConverter.h"

#include "platform/media/FourCC.h"
#include "platform/media/SealedMemory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace qv::ext {
namespace {

using Buffer = QVFrameConverter::Buffer;

// Fills whole rows, padding included, with one value. For BGRA that sets all four bytes, alpha
// too, giving an even grey.
Buffer makePicture(int width, int height, uint32_t format, uint8_t value) {
    auto buffer =
        media::PixelBuffer::create(width, height, format).value();
    for (size_t p = 0; p < buffer->planeCount(); ++p) {
        // Plane 1 of 420v holds CbCr, where 128 means no colour, so the picture is a plain grey
        // with the luma asked for.
        const uint8_t fill = (format == media::kPixelFormat420v && p == 1) ? 128 : value;
        std::memset(buffer->baseAddressOfPlane(p), fill,
                    buffer->bytesPerRowOfPlane(p) * size_t(buffer->heightOfPlane(p)));
    }
    return buffer;
}

// Rows are stepped by bytesPerRow, not by width, because a row may be padded. One byte per sample
// holds for the luma plane of 420v, not for BGRA.
int luma(const media::PixelBuffer& b, int x, int y) {
    return b.baseAddressOfPlane(0)[size_t(y) * b.bytesPerRowOfPlane(0) + size_t(x)];
}

void expectBT709(const media::PixelBuffer& b) {
    EXPECT_EQ(b.attachmentString(media::attachment::colorPrimaries), "ITU_R_709_2");
    EXPECT_EQ(b.attachmentString(media::attachment::transferFunction), "ITU_R_709_2");
    EXPECT_EQ(b.attachmentString(media::attachment::yCbCrMatrix), "ITU_R_709_2");
}

struct ConverterTest : ::testing::Test {
    int draws = 0;
    // The painter captures the fixture to count its calls and ignores the text. Plain white makes
    // the placeholder easy to tell from black.
    QVFrameConverter converter{[this](media::BitmapContext& cx, std::string_view) {
        ++draws;
        cx.setFillColor(1, 1, 1, 1);
        cx.fillRect(0, 0, cx.width(), cx.height());
    }};
};

// Index 0 is 1920x1080, 1 is 3840x2160 and 2 is 1280x720; the tests below pass these indices as
// bare numbers.
TEST_F(ConverterTest, FormatDescriptionsAreBT709420vOfEveryTableSize) {
    ASSERT_EQ(converter.formatDescriptions().size(), 3u);
    const int sizes[][2] = {{1920, 1080}, {3840, 2160}, {1280, 720}};
    for (int i = 0; i < 3; ++i) {
        const auto& d = converter.formatDescription(i);
        EXPECT_EQ(d->codecType(), media::kPixelFormat420v);
        EXPECT_EQ(d->width(), sizes[i][0]);
        EXPECT_EQ(d->height(), sizes[i][1]);
        EXPECT_EQ(d->extensions().getString(media::attachment::yCbCrMatrix), "ITU_R_709_2");
        EXPECT_EQ(d->extensions().getString(media::attachment::colorPrimaries), "ITU_R_709_2");
        EXPECT_EQ(d->extensions().getString(media::attachment::transferFunction), "ITU_R_709_2");
    }
}

TEST_F(ConverterTest, A720pBGRAFrameBecomesA4K420vFrameThatMatchesItsDescription) {
    auto source = makePicture(1280, 720, media::kPixelFormatBGRA, 200);
    // A tag other than BT.709 on the source shows that the output's attachments are not simply
    // carried over.
    source->setAttachment(media::attachment::colorPrimaries, std::string("ITU_R_2020"));
    auto out = converter.convert(*source, 1);
    ASSERT_TRUE(out.ok())
        << out.error().description();
    const auto& frame = *out.value();
    EXPECT_EQ(frame.width(), 3840);
    EXPECT_EQ(frame.height(), 2160);
    EXPECT_EQ(frame.pixelFormat(), media::kPixelFormat420v);
    EXPECT_TRUE(frame.isIOSurfaceBacked());
    expectBT709(frame);
    EXPECT_TRUE(converter.formatDescription(1)->matchesImageBuffer(frame));
    // Grey 200 becomes a video range luma of about 16 + 200 * 219 / 255 = 188, while a black
    // border in this corner would read 16.
    EXPECT_GT(luma(frame, 0, 0), 150); // 16:9 into 16:9: no border
}

// A picture of the format's own size goes out sample for sample (both planes), described as
// BT.709 whatever it came with, also in a pooled buffer handed out again; nothing stays held.
// The source is laid out as a pooled buffer or, as the application's decoder sends it, with
// its CbCr plane further on.
TEST_F(ConverterTest, AFrameOfTheFormatsSizeIsCopiedSampleForSample) {
    // Runs 0 to 2 use the pooled layout and 3 to 5 the decoder's, each over all three formats: run
    // 4 is index 1 with the CbCr plane moved.
    for (int run = 0; run < 6; ++run) {
        const int index = run % 3;
        const bool decoderLayout = run >= 3;
        const auto& description = converter.formatDescription(index);
        SCOPED_TRACE(std::to_string(description->width()) + (decoderLayout ? " decoder's layout" : ""));
        auto source = makePicture(description->width(), description->height(), media::kPixelFormat420v, 0);
        if (decoderLayout) {
            auto planes = source->planes();
            // The memory below grows by the same amount as the offset, so the moved plane still
            // ends inside it.
            planes[1].offset += 8 * planes[0].bytesPerRow + 128;
            auto memory = media::SealedMemory::create(source->dataSize() + 8 * planes[0].bytesPerRow + 128, "decoded");
            ASSERT_TRUE(memory.ok());
            source = media::PixelBuffer::createWithSurface(std::move(memory).value(), description->width(),
                                                           description->height(), media::kPixelFormat420v, planes)
                         .value();
        }
        // A CbCr row has half as many samples of two bytes each, hence the factor p + 1: 960 * 2 =
        // 1920 bytes at 1920 wide. Values stay within 16 to 235 and vary with column, row and
        // plane, so a shifted row or a mixed-up plane shows: x 10, y 2, plane 1 gives 16 + 57 =
        // 73.
        for (size_t p = 0; p < 2; ++p)
            for (int y = 0; y < source->heightOfPlane(p); ++y)
                for (size_t x = 0; x < size_t(source->widthOfPlane(p)) * (p + 1); ++x)
                    source->baseAddressOfPlane(p)[size_t(y) * source->bytesPerRowOfPlane(p) + x] =
                        uint8_t(16 + (x * 3 + size_t(y) * 5 + p * 17) % 220);
        source->setAttachment(media::attachment::yCbCrMatrix, std::string(media::attachment::itu_R_601_4));
        // The first round's output is released at the end of its pass, so the second round gets
        // the returned buffer.
        for (int round = 0; round < 2; ++round) {
            auto out = converter.convert(*source, index);
            ASSERT_TRUE(out.ok()) << out.error().description();
            const auto& frame = *out.value();
            expectBT709(frame);
            for (size_t p = 0; p < 2; ++p)
                for (int y = 0; y < frame.heightOfPlane(p); ++y)
                    ASSERT_EQ(std::memcmp(frame.baseAddressOfPlane(p) + size_t(y) * frame.bytesPerRowOfPlane(p),
                                          source->baseAddressOfPlane(p) + size_t(y) * source->bytesPerRowOfPlane(p),
                                          size_t(frame.widthOfPlane(p)) * (p + 1)),
                              0)
                        << "round " << round << " plane " << p << " row " << y;
        }
        EXPECT_EQ(converter.pool(index)->buffersInUse(), 0);
        // One free buffer after two rounds, and still one when runs 3 to 5 return to the same
        // pools, proves reuse rather than new allocation.
        EXPECT_EQ(converter.pool(index)->freeBuffers(), 1);
    }
}

// 640x480 scaled by 1080 / 480 = 2.25 is 1440 wide, leaving (1920 - 1440) / 2 = 240 black columns
// on each side. Columns 10 and 1909 lie in the bars, 960 in the picture.
TEST_F(ConverterTest, AnotherAspectRatioIsLetterboxedWithBlackBorders) {
    auto source = makePicture(640, 480, media::kPixelFormat420v, 200);
    auto out = converter.convert(*source, 0);
    ASSERT_TRUE(out.ok());
    const auto& frame = *out.value();
    EXPECT_EQ(luma(frame, 10, 540), 16);
    EXPECT_EQ(luma(frame, 1909, 540), 16);
    EXPECT_EQ(luma(frame, 960, 540), 200);
    // Black needs neutral chroma as well as luma 16, or the bars would be tinted.
    EXPECT_EQ(frame.baseAddressOfPlane(1)[0], 128);
}

TEST_F(ConverterTest, HoldingTwelveOutputBuffersRefusesTheThirteenth) {
    auto source = makePicture(1920, 1080, media::kPixelFormat420v, 100);
    std::vector<Buffer> held;
    for (int i = 0; i < 12; ++i) {
        auto out = converter.convert(*source, 0);
        ASSERT_TRUE(out.ok()) << i;
        held.push_back(out.value());
    }
    auto refused = converter.convert(*source, 0);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(),
              QVFrameConverter::ConvertError::allocationThreshold());
    // Dropping one reference leaves eleven in use, so the next conversion is the twelfth and fits
    // again.
    held.pop_back();
    EXPECT_TRUE(converter.convert(*source, 0).ok());
}

// The limit depends on the picture size. Buffers are taken directly here, which reaches it without
// converting any 4K picture.
TEST_F(ConverterTest, TheUltraHDPoolAllowsTen) {
    EXPECT_EQ(QVFrameConverter::allocationThreshold(1920, 1080), 12);
    EXPECT_EQ(QVFrameConverter::allocationThreshold(1280, 720), 12);
    EXPECT_EQ(QVFrameConverter::allocationThreshold(3840, 2160), 10);
    std::vector<Buffer> held;
    for (int i = 0; i < 10; ++i) {
        auto out = converter.makeOutputBuffer(1);
        ASSERT_TRUE(out.ok()) << i;
        held.push_back(out.value());
    }
    EXPECT_EQ(converter.makeOutputBuffer(1).error(),
              QVFrameConverter::ConvertError::allocationThreshold());
}

// Index 0 comes round twice and the text stays the same, so neither a change of format nor a
// repeat may cause another drawing. White is 235 in video range, hence the bound of 230.
TEST_F(ConverterTest, ThePlaceholderIsDrawnOnceAndScaledIntoEachFormat) {
    for (int index : {0, 2, 1, 0}) {
        auto out = converter.placeholderFrame(index, "waiting");
        ASSERT_TRUE(out.ok());
        const auto& frame = *out.value();
        EXPECT_EQ(frame.width(), converter.formatDescription(index)->width());
        EXPECT_GT(luma(frame, frame.width() / 2, frame.height() / 2), 230); // the white picture
        expectBT709(frame);
    }
    // The painter's own count and the converter's must agree.
    EXPECT_EQ(draws, 1);
    EXPECT_EQ(converter.placeholderDrawCount(), 1);
}

TEST(ConvertError, EqualityAndNames) {
    using E = QVFrameConverter::ConvertError;
    EXPECT_EQ(E::transfer(-1), E::transfer(-1));
    // The status code is part of the comparison, so two failed transfers with different codes are
    // different errors.
    EXPECT_NE(E::transfer(-1), E::transfer(-12905));
    EXPECT_NE(E::allocationThreshold(), E::poolUnavailable());
    EXPECT_EQ(E::transfer(-12905).description(), "transfer(-12905)");
    EXPECT_EQ(E::allocationThreshold().description(), "allocationThreshold");
    EXPECT_EQ(E::poolUnavailable().description(), "poolUnavailable");
}

} // namespace
} // namespace qv::ext
