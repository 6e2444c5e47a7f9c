// The v4l2loopback writer against a FIFO and a file standing in for the device (the kernel
// module cannot be loaded here): format, frame layout, whole frames per write.

#include "platform/media/FourCC.h"
#include "platform/v4l2/LoopbackDevice.h"
#include "platform/v4l2/LoopbackWriter.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/videodev2.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace qv::v4l2 {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// NV12 whose every sample says where it is: Y = (x + y) mod 256, U = x mod 256, V = y mod 256
// (chroma coordinates). Labelled BT.601, so that it is copied as it is.
std::shared_ptr<media::PixelBuffer> pattern(int width, int height) {
    auto picture = media::PixelBuffer::create(width, height, media::FourCC::make("420v")).value();
    picture->setAttachment(media::attachment::yCbCrMatrix, std::string(media::attachment::itu_R_601_4));
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c)
            picture->baseAddressOfPlane(0)[r * picture->bytesPerRowOfPlane(0) + c] = uint8_t(r + c);
    for (int r = 0; r < height / 2; ++r)
        for (int c = 0; c < width / 2; ++c) {
            uint8_t* uv = picture->baseAddressOfPlane(1) + r * picture->bytesPerRowOfPlane(1) + 2 * c;
            uv[0] = uint8_t(c);
            uv[1] = uint8_t(r);
        }
    return picture;
}

class LoopbackWriterTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running without its folder.
    void SetUp() override { ASSERT_TRUE(temp_.ok()); }
    qv::test::TempDir temp_{"quorvi-v4l2"};
    // Initialised from temp_, which therefore has to stay declared above it.
    const fs::path folder = temp_.path();
};

TEST_F(LoopbackWriterTest, TheOutputFormatIsI420AtTheGivenSize) {
    const auto f = LoopbackWriter::outputFormat(1920, 1080);
    EXPECT_EQ(f.width, 1920u);
    EXPECT_EQ(f.height, 1080u);
    EXPECT_EQ(f.pixelFormat, uint32_t(V4L2_PIX_FMT_YUV420));
    EXPECT_EQ(f.bytesPerLine, 1920u);
    EXPECT_EQ(f.sizeImage, 1920u * 1080 * 3 / 2);
    EXPECT_EQ(f.field, uint32_t(V4L2_FIELD_NONE));
    EXPECT_EQ(f.colorspace, uint32_t(V4L2_COLORSPACE_REC709));
    EXPECT_EQ(f.ycbcrEncoding, uint32_t(V4L2_YCBCR_ENC_601));
    EXPECT_EQ(f.quantization, uint32_t(V4L2_QUANTIZATION_LIM_RANGE));
}

// V4L2 programs decode with BT.601 whatever a device says: a camera's BT.709 picture (its
// label, or none) reaches the device re-encoded, the 75 % cyan bar (145, 147, 44) as
// (131, 156, 44), which BT.601 draws as the BT.709 cyan (0, 191, 191).
TEST_F(LoopbackWriterTest, BT709PicturesAreWrittenWithTheBT601MatrixThatV4L2ProgramsDecodeWith) {
    const fs::path file = folder / "frames.i420";
    std::ofstream(file).close();
    auto opened = LoopbackWriter::open(file, 64, 48);
    ASSERT_TRUE(opened) << opened.error();
    struct Case {
        bool labelled;
        uint8_t y, cb, cr;    // in, BT.709
        uint8_t y2, cb2, cr2; // out, BT.601
    } cases[] = {{true, 145, 147, 44, 131, 156, 44},
                 {false, 51, 109, 212, 65, 100, 212},
                 {true, 126, 128, 128, 126, 128, 128}};
    for (const auto& c : cases) {
        auto picture = media::PixelBuffer::create(64, 48, media::FourCC::make("420v")).value();
        if (c.labelled)
            picture->setAttachment(media::attachment::yCbCrMatrix, std::string(media::attachment::itu_R_709_2));
        std::memset(picture->baseAddressOfPlane(0), c.y, picture->bytesPerRowOfPlane(0) * 48);
        for (int r = 0; r < 24; ++r)
            for (int x = 0; x < 32; ++x) {
                picture->baseAddressOfPlane(1)[r * picture->bytesPerRowOfPlane(1) + 2 * x] = c.cb;
                picture->baseAddressOfPlane(1)[r * picture->bytesPerRowOfPlane(1) + 2 * x + 1] = c.cr;
            }
        std::vector<uint8_t> frame;
        ASSERT_TRUE(opened.value()->toI420(*picture, frame));
        EXPECT_NEAR(frame[20 * 64 + 33], c.y2, 1) << int(c.y);
        EXPECT_NEAR(frame[64 * 48 + 10 * 32 + 7], c.cb2, 1) << int(c.y);
        EXPECT_NEAR(frame[64 * 48 + 32 * 24 + 10 * 32 + 7], c.cr2, 1) << int(c.y);
    }
}

TEST_F(LoopbackWriterTest, AReaderOfTheDeviceGetsWholeI420FramesOfThePicture) {
    const fs::path fifo = folder / "video9";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A blocking open of one end of a FIFO waits for the other end, so the reader opens first and
    // without blocking.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    auto opened = LoopbackWriter::open(fifo, 64, 48);
    ASSERT_TRUE(opened) << opened.error();
    // With the writer connected, the reader is set back to blocking below, so that read waits for
    // data instead of failing with EAGAIN.
    auto& writer = *opened.value();
    ::fcntl(reader, F_SETFL, 0);

    // 4608 bytes: 3072 of luma, then 768 of U and 768 of V.
    const size_t frameSize = 64 * 48 * 3 / 2;
    std::vector<uint8_t> received;
    // Runs beside the writer because a pipe holds only so much and has to be emptied meanwhile. A
    // read may return any part of a frame, so the loop counts bytes, up to 13824 for three frames.
    std::thread drain([&] {
        uint8_t buffer[4096];
        while (received.size() < 3 * frameSize) {
            const ssize_t n = ::read(reader, buffer, sizeof buffer);
            if (n <= 0) break;
            received.insert(received.end(), buffer, buffer + n);
        }
    });
    for (int i = 0; i < 3; ++i) {
        writer.push(pattern(64, 48));
        writer.flush();
    }
    // received belongs to the thread until this join; only then may it be examined.
    drain.join();
    ::close(reader);
    ASSERT_EQ(received.size(), 3 * frameSize);
    EXPECT_EQ(writer.framesWritten(), 3u);
    for (int frame = 0; frame < 3; ++frame) {
        const uint8_t* y = received.data() + frame * frameSize;
        const uint8_t* u = y + 64 * 48;
        const uint8_t* v = u + 32 * 24;
        // Each expected value is the sample's own position: 10 + 7 = 17, and 47 + 63 = 110 in the
        // last corner. A wrong stride or plane offset would give other numbers.
        EXPECT_EQ(y[10 * 64 + 7], 17);
        EXPECT_EQ(y[47 * 64 + 63], 110);
        EXPECT_EQ(u[5 * 32 + 31], 31); // planar: all U, then all V
        EXPECT_EQ(v[23 * 32 + 2], 23);
    }
}

TEST_F(LoopbackWriterTest, PicturesOfAnotherSizeAreScaledToTheDeviceSize) {
    const fs::path file = folder / "frames.i420";
    // The file must exist beforehand, since open refuses a path that is missing.
    std::ofstream(file).close();
    auto opened = LoopbackWriter::open(file, 64, 48);
    ASSERT_TRUE(opened) << opened.error();
    auto& writer = *opened.value();
    writer.push(pattern(128, 96)); // twice the size, same shape
    writer.flush();
    // One frame at the device's size is 4608 bytes; unscaled it would be 18432.
    EXPECT_EQ(fs::file_size(file), 64u * 48 * 3 / 2);

    std::vector<uint8_t> frame;
    // Called directly to look at the scaled samples. Column 5 of row 10 covers source columns
    // 10-11 of rows 20-21, with the values 30, 31, 31 and 32 and a mean of 31; the tolerance
    // leaves room for the scaling filter.
    ASSERT_TRUE(writer.toI420(*pattern(128, 96), frame));
    ASSERT_EQ(frame.size(), 64u * 48 * 3 / 2);
    // Row 10 of the half-size picture lies over rows 20-21 of the source: luma about 20 + 2x.
    EXPECT_NEAR(frame[10 * 64 + 5], 31, 2);
}

TEST_F(LoopbackWriterTest, OddSizesAndMissingDevicesAreRefusedWithTheirReason) {
    // Chroma is halved in both directions, so an odd width does not divide into whole samples.
    auto odd = LoopbackWriter::open(folder / "x", 63, 48);
    EXPECT_FALSE(odd);
    auto missing = LoopbackWriter::open(folder / "video42", 64, 48);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();
}

TEST_F(LoopbackWriterTest, AFolderWithoutLoopbackDevicesHasNone) {
    std::ofstream(folder / "video0").close(); // not a device
    // The name fits a video device but the entry is a regular file, so the name alone must not be
    // enough.
    EXPECT_TRUE(LoopbackDevice::scan(folder).empty());
}

} // namespace
} // namespace qv::v4l2
