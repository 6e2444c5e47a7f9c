#pragma once

#include "platform/media/CMTime.h"
#include "platform/media/DecoderThreading.h"
#include "platform/media/FormatDescription.h"
#include "platform/media/FourCC.h"
#include "platform/media/MediaStatus.h"
#include "platform/media/PixelBuffer.h"
#include "platform/media/SampleBuffer.h"

#include <functional>
#include <memory>
#include <variant>

namespace qv::media {

// Decodes compressed video samples (H.264 'avc1', HEVC 'hvc1'; length-prefixed NAL units as
// the format description says) into pixel buffers of the requested pixel format and size,
// from memory of its own (IOSurface-backed unless asked otherwise). For '420v' in shared
// memory, 8-bit 4:2:0 pictures are decoded in place: the buffer handed out shares memory
// with the decoder's reference picture, so receivers treat decoded buffers as read-only
// (attachments may change).
//
// Threads (see DecoderThreading): a session decodes on the caller's thread alone while that
// keeps up with the stream's pace, the least CPU per picture; then decodeFrame() decodes the
// sample to completion and hands every picture that becomes ready to the output handler
// before it returns (a stream whose pictures need reordering, B-frames, outputs each picture
// once its successor arrives). When one thread spends more than a share of the stream's frame
// interval per picture, the decoder is reopened at the next random-access picture with more
// threads, as many as the process may run on (`sys::Processors`): slice threads where the
// stream has parallel parts (several H.264 slices, HEVC wavefront rows), else, or when those
// do not keep up either, frame threads. With frame threads a picture reaches the handler
// during a later decodeFrame() call (one picture in flight per thread) or on
// waitForAsynchronousFrames(). Before a switch the old decoder hands out every picture it
// still holds, so none is lost.
// Status codes from the decoder are libavcodec's negative AVERROR values.
//
// Not thread-safe: one caller at a time (the owner's queue).
class DecompressionSession {
public:
    struct Attributes {
        uint32_t pixelFormat = kPixelFormat420v; // '420v' or 'BGRA'
        int width = 0;                           // 0 = the format description's size
        int height = 0;
        bool ioSurfaceBacked = true;
        // The share of the picture interval one thread may spend decoding before more
        // threads come in (0: at the first random-access picture after a dozen timed ones).
        double moreThreadsAboveDecodeShare = 0.75;
        // Threads the session may use (0: the CPUs the process may run on).
        int cpus = 0;
    };

    // Called per picture: status 0 with the picture, or an error status without one (a
    // picture decoded with errors, or no buffer available). The presentation time is the
    // sample's (invalid if the sample had none).
    using OutputHandler = std::function<void(Status status, std::shared_ptr<PixelBuffer> imageBuffer,
                                             CMTime presentationTimeStamp)>;

    // couldNotFindVideoDecoder for another codec; parameterError for a bad pixel format or
    // size; a decoder's AVERROR if it refuses the parameter sets.
    static Result<std::unique_ptr<DecompressionSession>> create(FormatDescription::Ptr format,
                                                                              const Attributes& attributes);
    ~DecompressionSession();
    DecompressionSession(const DecompressionSession&) = delete;
    DecompressionSession& operator=(const DecompressionSession&) = delete;

    // Decodes one sample (a compressed access unit). `flags` is reserved (0). Returns 0, or
    // the decoder's error if it refused the sample; pictures completed meanwhile still reach
    // the handler. invalidSession after invalidate().
    Status decodeFrame(const SampleBuffer& sample, uint32_t flags, const OutputHandler& handler);

    // Returns once no picture is being decoded: pictures frame threads still hold go to the
    // handler of the last decodeFrame() call first.
    void waitForAsynchronousFrames();

    // Releases the decoder; later decodeFrame() calls fail with invalidSession.
    void invalidate();

    const FormatDescription::Ptr& formatDescription() const { return format_; }
    int outputWidth() const { return width_; }
    int outputHeight() const { return height_; }
    // How the decoder runs now (see Threads above).
    DecoderThreading::Mode threadingMode() const;
    int threadCount() const;
    // Whether the decoder is behind but more threads are coming or have just come: its
    // owner should let samples wait rather than drop them. The next random-access picture
    // brings the switch, so asking the sender for one shortens the wait.
    bool catchingUp() const;
    bool wantsRandomAccessPicture() const;

private:
    struct Codec;
    DecompressionSession();
    void deliver(const OutputHandler& handler);
    // Hands out what the decoder still holds, then lets it take samples again.
    void drain(const OutputHandler& handler);

    FormatDescription::Ptr format_;
    uint32_t pixelFormat_ = kPixelFormat420v;
    int width_ = 0;
    int height_ = 0;
    int32_t ptsTimescale_ = 1000;
    std::unique_ptr<Codec> codec_;
};

} // namespace qv::media
