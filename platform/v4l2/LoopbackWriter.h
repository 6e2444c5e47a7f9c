#pragma once

#include "platform/dispatch/SerialQueue.h"
#include "platform/io/UniqueFd.h"
#include "platform/media/PixelBuffer.h"
#include "platform/media/PixelTransfer.h"
#include "platform/sys/Result.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

namespace qv::v4l2 {

// Writes a camera's pictures into a v4l2loopback device as whole I420 frames, one write()
// each, so that programs reading the device (with exclusive_caps=1 once a writer has set the
// format) see a capture device. The frames have the BT.601 matrix that V4L2 programs decode
// every picture with (BT.709 pictures are re-encoded as they are copied). The format is set
// once at open (VIDIOC_S_FMT on the output type); a FIFO or a regular file may stand in for
// the device (no format is set on it).
//
// push() keeps only the newest picture (`slotLock`); the writer's own queue converts and
// writes it, so a device nobody reads, or a slow one, never holds up the caller.
class LoopbackWriter {
public:
    // The output format the writer sets, as the kernel's structure carries it.
    struct OutputFormat {
        uint32_t width = 0, height = 0;
        uint32_t pixelFormat = 0; // V4L2_PIX_FMT_YUV420 ('YU12', I420)
        uint32_t bytesPerLine = 0;
        uint32_t sizeImage = 0;
        uint32_t field = 0;      // V4L2_FIELD_NONE
        uint32_t colorspace = 0;    // V4L2_COLORSPACE_REC709 (primaries, transfer)
        uint32_t ycbcrEncoding = 0; // V4L2_YCBCR_ENC_601
        uint32_t quantization = 0;  // V4L2_QUANTIZATION_LIM_RANGE
    };
    static OutputFormat outputFormat(int width, int height);

    // Opens for writing; on a character device sets the output format. Errors name the path
    // and the system's reason.
    static sys::Result<std::unique_ptr<LoopbackWriter>> open(const std::filesystem::path& path, int width,
                                                             int height);
    ~LoopbackWriter();

    const std::filesystem::path& path() const { return path_; }
    const OutputFormat& format() const { return format_; }

    // Any thread: the newest picture ('420v' or 'BGRA', any size: scaled, letterboxed).
    void push(std::shared_ptr<media::PixelBuffer> picture);
    // Waits until what was pushed so far is written.
    void flush();

    uint64_t framesWritten() const { return framesWritten_.load(); }
    uint64_t writeFailures() const { return writeFailures_.load(); }

    // One I420 frame of the picture at the format's size, BT.601 (exposed for the tests and
    // benches).
    bool toI420(const media::PixelBuffer& picture, std::vector<uint8_t>& out);

private:
    LoopbackWriter(std::filesystem::path path, io::UniqueFd fd, OutputFormat format);
    void writeNewest(); // writer queue

    const std::filesystem::path path_;
    const io::UniqueFd fd_;
    const OutputFormat format_;
    const std::shared_ptr<dispatch::SerialQueue> queue_;

    // Writer queue.
    media::PixelTransfer scaler_;
    std::shared_ptr<media::PixelBuffer> scaled_;
    std::vector<uint8_t> frame_;

    std::mutex slotLock;
    std::shared_ptr<media::PixelBuffer> pending_; // guarded by slotLock
    bool scheduled_ = false;                      // guarded by slotLock

    std::atomic<uint64_t> framesWritten_{0};
    std::atomic<uint64_t> writeFailures_{0};
};

} // namespace qv::v4l2
