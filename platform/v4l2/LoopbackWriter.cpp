#include "platform/v4l2/LoopbackWriter.h"

#include "platform/log/Logger.h"
#include "platform/media/FourCC.h"
#include "platform/media/YCbCrMatrixConversion.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::v4l2 {

namespace {
const log::Logger& logger() {
    static const log::Logger l("com.lantrel.QuorviMac.Extension", "v4l2");
    return l;
}
} // namespace

LoopbackWriter::OutputFormat LoopbackWriter::outputFormat(int width, int height) {
    OutputFormat f;
    f.width = uint32_t(width);
    f.height = uint32_t(height);
    f.pixelFormat = V4L2_PIX_FMT_YUV420;
    f.bytesPerLine = uint32_t(width);
    f.sizeImage = uint32_t(width) * uint32_t(height) * 3 / 2;
    f.field = V4L2_FIELD_NONE;
    f.colorspace = V4L2_COLORSPACE_REC709;
    f.ycbcrEncoding = V4L2_YCBCR_ENC_601;
    f.quantization = V4L2_QUANTIZATION_LIM_RANGE;
    return f;
}

sys::Result<std::unique_ptr<LoopbackWriter>> LoopbackWriter::open(const std::filesystem::path& path, int width,
                                                                  int height) {
    using R = sys::Result<std::unique_ptr<LoopbackWriter>>;
    if (width <= 0 || height <= 0 || width % 2 || height % 2)
        return R::failure("cannot write " + path.string() + ": odd or empty size");
    // Non-blocking: a FIFO standing in for the device opens even before its reader.
    io::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return R::failure("cannot open " + path.string() + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return R::failure("cannot stat " + path.string() + ": " + std::strerror(errno));
    const OutputFormat f = outputFormat(width, height);
    if (S_ISCHR(st.st_mode)) {
        v4l2_format format{};
        format.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
        format.fmt.pix.width = f.width;
        format.fmt.pix.height = f.height;
        format.fmt.pix.pixelformat = f.pixelFormat;
        format.fmt.pix.field = f.field;
        format.fmt.pix.bytesperline = f.bytesPerLine;
        format.fmt.pix.sizeimage = f.sizeImage;
        format.fmt.pix.colorspace = f.colorspace;
        format.fmt.pix.ycbcr_enc = f.ycbcrEncoding;
        format.fmt.pix.quantization = f.quantization;
        if (::ioctl(fd.get(), VIDIOC_S_FMT, &format) != 0)
            return R::failure("cannot set the output format of " + path.string() + ": " + std::strerror(errno));
    }
    // Writes block from here on: one whole frame per write(), on the writer's own queue.
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return std::unique_ptr<LoopbackWriter>(new LoopbackWriter(path, std::move(fd), f));
}

LoopbackWriter::LoopbackWriter(std::filesystem::path path, io::UniqueFd fd, OutputFormat format)
    : path_(std::move(path)), fd_(std::move(fd)), format_(format),
      queue_(dispatch::SerialQueue::create("com.lantrel.extension.loopback")) {
    scaler_.setScalingMode(media::PixelTransfer::ScalingMode::letterbox);
    scaler_.setRealTime(true);
}

// Emptying the slot first makes a job still queued return without writing; the sync then waits for
// a running job before the members go away.
LoopbackWriter::~LoopbackWriter() {
    {
        std::lock_guard lock(slotLock);
        pending_.reset();
    }
    queue_->sync([] {});
}

void LoopbackWriter::push(std::shared_ptr<media::PixelBuffer> picture) {
    if (!picture) return;
    std::lock_guard lock(slotLock);
    pending_ = std::move(picture);
    // At most one job waits at a time: three pushes before it runs give one write, of the third
    // picture.
    if (scheduled_) return;
    scheduled_ = true;
    queue_->async([this] { writeNewest(); });
}

void LoopbackWriter::flush() { queue_->sync([] {}); }

void LoopbackWriter::writeNewest() {
    std::shared_ptr<media::PixelBuffer> picture;
    {
        std::lock_guard lock(slotLock);
        // The picture is taken and the flag cleared under one lock, so a push after this queues a
        // new job and is not stranded.
        picture = std::move(pending_);
        scheduled_ = false;
    }
    if (!picture || !toI420(*picture, frame_)) return;
    size_t done = 0;
    // One write may accept only part of the frame, so the next continues from done.
    while (done < frame_.size()) {
        const ssize_t n = ::write(fd_.get(), frame_.data() + done, frame_.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // fetch_add returns the earlier count, so failures 1, 301 and 601 are logged and those
            // between only counted.
            if (writeFailures_.fetch_add(1) % 300 == 0)
                logger().error("v4l2loopback: cannot write to " + path_.string() + ": " + std::strerror(errno));
            return;
        }
        done += size_t(n);
    }
    framesWritten_.fetch_add(1);
}

bool LoopbackWriter::toI420(const media::PixelBuffer& picture, std::vector<uint8_t>& out) {
    const int w = int(format_.width), h = int(format_.height);
    const media::PixelBuffer* source = &picture;
    if (picture.pixelFormat() != media::FourCC::make("420v") || picture.width() != w || picture.height() != h) {
        if (!scaled_) {
            auto made = media::PixelBuffer::create(w, h, media::FourCC::make("420v"), false);
            if (made) scaled_ = *made;
            if (!scaled_) return false;
        }
        // Scaled in the picture's own matrix (the re-encoding below follows its label).
        scaled_->removeAllAttachments();
        if (auto matrix = picture.attachment(media::attachment::yCbCrMatrix))
            scaled_->setAttachment(media::attachment::yCbCrMatrix, *matrix);
        if (scaler_.transfer(picture, *scaled_) != 0) return false;
        source = scaled_.get();
    }
    out.resize(format_.sizeImage);
    uint8_t* y = out.data();
    uint8_t* u = y + size_t(w) * h;
    uint8_t* v = u + size_t(w / 2) * (h / 2);
    if (picture.attachmentString(media::attachment::yCbCrMatrix) != media::attachment::itu_R_601_4) {
        media::YCbCrMatrixConversion::convertNV12(source->baseAddressOfPlane(0), source->bytesPerRowOfPlane(0),
                                                  source->baseAddressOfPlane(1), source->bytesPerRowOfPlane(1), w, h,
                                                  {y, size_t(w), u, v, size_t(w / 2), 1});
        return true;
    }
    for (int r = 0; r < h; ++r)
        std::memcpy(y + size_t(r) * w, source->baseAddressOfPlane(0) + size_t(r) * source->bytesPerRowOfPlane(0),
                    size_t(w));
    for (int r = 0; r < h / 2; ++r) {
        const uint8_t* uv = source->baseAddressOfPlane(1) + size_t(r) * source->bytesPerRowOfPlane(1);
        uint8_t* ur = u + size_t(r) * (w / 2);
        uint8_t* vr = v + size_t(r) * (w / 2);
        for (int c = 0; c < w / 2; ++c) {
            ur[c] = uv[2 * c];
            vr[c] = uv[2 * c + 1];
        }
    }
    return true;
}

} // namespace qv::v4l2
