#pragma once

#include "platform/media/BlockBuffer.h"
#include "platform/media/CMTime.h"
#include "platform/media/FormatDescription.h"
#include "platform/media/MediaStatus.h"
#include "platform/media/PixelBuffer.h"

#include <memory>

namespace qv::media {

struct SampleTimingInfo {
    CMTime duration;
    CMTime presentationTimeStamp;
    CMTime decodeTimeStamp;
};

// One media sample, ready for use: either compressed data (a block buffer) or a picture (a
// pixel buffer), with its format description and timing. Immutable; shared by reference.
class SampleBuffer {
public:
    using Ptr = std::shared_ptr<const SampleBuffer>;

    // One compressed sample of `sampleSize` bytes at the start of `data`.
    // sampleBufferRequiredParameterMissing without data or description;
    // sampleBufferInvalidSampleData if the size exceeds the data.
    static Result<Ptr> createReady(std::shared_ptr<BlockBuffer> data,
                                                 FormatDescription::Ptr format,
                                                 const SampleTimingInfo& timing, size_t sampleSize);

    // A picture. sampleBufferInvalidMediaFormat if the description does not match the image
    // buffer (FormatDescription::matchesImageBuffer).
    static Result<Ptr> createReadyWithImageBuffer(std::shared_ptr<PixelBuffer> image,
                                                                FormatDescription::Ptr format,
                                                                const SampleTimingInfo& timing);

    const std::shared_ptr<BlockBuffer>& dataBuffer() const { return data_; }
    const std::shared_ptr<PixelBuffer>& imageBuffer() const { return image_; }
    const FormatDescription::Ptr& formatDescription() const { return format_; }
    const SampleTimingInfo& timing() const { return timing_; }
    CMTime presentationTimeStamp() const { return timing_.presentationTimeStamp; }
    CMTime duration() const { return timing_.duration; }
    size_t sampleSize() const { return sampleSize_; }

private:
    SampleBuffer() = default;

    std::shared_ptr<BlockBuffer> data_;
    std::shared_ptr<PixelBuffer> image_;
    FormatDescription::Ptr format_;
    SampleTimingInfo timing_;
    size_t sampleSize_ = 0;
};

} // namespace qv::media
