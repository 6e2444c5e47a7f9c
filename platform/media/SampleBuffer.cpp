/*
 * Both factories check their arguments first, then fill a new object and return it as a pointer to
 * const. The buffers and the description are moved in, so the caller's shared pointers are taken
 * over rather than counted twice.
 */
#include "platform/media/SampleBuffer.h"

namespace qv::media {

Result<SampleBuffer::Ptr> SampleBuffer::createReady(std::shared_ptr<BlockBuffer> data,
                                                                  FormatDescription::Ptr format,
                                                                  const SampleTimingInfo& timing,
                                                                  size_t sampleSize) {
    if (!data || !format) return sys::Failure(status::sampleBufferRequiredParameterMissing);
    // Bytes after the sample are allowed: with 400 bytes of data a size of 300 passes, while 0 and
    // 401 are refused.
    if (sampleSize == 0 || sampleSize > data->length()) return sys::Failure(status::sampleBufferInvalidSampleData);
    // std::make_shared could not reach the private constructor.
    std::shared_ptr<SampleBuffer> s(new SampleBuffer());
    s->data_ = std::move(data);
    s->format_ = std::move(format);
    s->timing_ = timing;
    s->sampleSize_ = sampleSize;
    return Ptr(std::move(s));
}

Result<SampleBuffer::Ptr>
SampleBuffer::createReadyWithImageBuffer(std::shared_ptr<PixelBuffer> image, FormatDescription::Ptr format,
                                         const SampleTimingInfo& timing) {
    if (!image || !format) return sys::Failure(status::sampleBufferRequiredParameterMissing);
    if (!format->matchesImageBuffer(*image)) return sys::Failure(status::sampleBufferInvalidMediaFormat);
    std::shared_ptr<SampleBuffer> s(new SampleBuffer());
    s->image_ = std::move(image);
    s->format_ = std::move(format);
    s->timing_ = timing;
    // Read through s->image_ because the move above has emptied image.
    s->sampleSize_ = s->image_->dataSize();
    return Ptr(std::move(s));
}

} // namespace qv::media
