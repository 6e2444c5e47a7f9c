#pragma once

#include "platform/media/MediaStatus.h"
#include "platform/media/PixelBuffer.h"

struct SwsContext;

namespace qv::media {

// Copies a picture into another pixel buffer, converting the pixel format ('420v' <-> 'BGRA')
// and scaling to the destination's size. In letterbox mode the picture keeps its aspect
// ratio, centred, and the rest of the destination is black (Y 16, CbCr 128 for '420v';
// B 0, G 0, R 0, A 255 for 'BGRA'); in normal mode it is stretched over the whole
// destination. Y'CbCr matrices follow the buffers' YCbCrMatrix attachments (BT.709 when
// absent). Creation cannot fail. Not thread-safe: one transfer at a time (keep it on the
// owner's queue).
class PixelTransfer {
public:
    enum class ScalingMode { normal, letterbox };

    struct Rect {
        int x = 0, y = 0, width = 0, height = 0;
        friend bool operator==(const Rect&, const Rect&) = default;
    };

    PixelTransfer();
    ~PixelTransfer();
    PixelTransfer(const PixelTransfer&) = delete;
    PixelTransfer& operator=(const PixelTransfer&) = delete;

    void setScalingMode(ScalingMode mode) { mode_ = mode; }
    ScalingMode scalingMode() const { return mode_; }
    // Real time: cheaper filtering (bilinear instead of bicubic).
    void setRealTime(bool realTime) { realTime_ = realTime; }
    bool realTime() const { return realTime_; }
    // For pictures only looked at on screen: the scaler's fastest filter, without its accurate
    // rounding (about twice as fast as real time). Takes precedence over realTime.
    void setForDisplay(bool forDisplay) { forDisplay_ = forDisplay; }
    bool forDisplay() const { return forDisplay_; }

    // pixelTransferNotSupported for other formats; parameterError for a read-only or
    // identical destination.
    Status transfer(const PixelBuffer& source, PixelBuffer& destination);

    // Where a source of sw × sh lands inside a dw × dh destination in letterbox mode. With
    // `evenAligned` (4:2:0 destinations) position and size are even.
    static Rect letterboxRect(int sw, int sh, int dw, int dh, bool evenAligned);

private:
    ScalingMode mode_ = ScalingMode::normal;
    bool realTime_ = false;
    bool forDisplay_ = false;
    SwsContext* sws_ = nullptr;
};

} // namespace qv::media
