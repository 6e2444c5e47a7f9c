/*
 * Draws one picture into another, scaling, converting between 420v and BGRA and letterboxing as
 * needed. transfer works out the destination rectangle, blackens what lies outside it, then takes
 * the first route that fits: a copy of the whole picture, a row copy into the rectangle, or
 * libswscale. The scaler's context stays in sws_ between calls, so a run of pictures with the same
 * sizes, formats and flags does not rebuild it.
 */
#include "platform/media/PixelTransfer.h"

#include "platform/media/FourCC.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>

namespace qv::media {

namespace {

AVPixelFormat avFormat(uint32_t pixelFormat) {
    if (pixelFormat == kPixelFormat420v) return AV_PIX_FMT_NV12;
    if (pixelFormat == kPixelFormatBGRA) return AV_PIX_FMT_BGRA;
    return AV_PIX_FMT_NONE;
}

// A missing or unrecognised matrix attachment compares unequal to both names and falls through to
// BT.709.
int swsColorspace(const PixelBuffer& buffer) {
    auto matrix = buffer.attachmentString(attachment::yCbCrMatrix);
    if (matrix == attachment::itu_R_601_4) return SWS_CS_ITU601;
    if (matrix == attachment::itu_R_2020) return SWS_CS_BT2020;
    return SWS_CS_ITU709;
}

// Paints everything of the destination outside `r` black.
void fillBorders(PixelBuffer& dst, const PixelTransfer::Rect& r) {
    const int W = dst.width();
    const int H = dst.height();
    if (dst.pixelFormat() == kPixelFormatBGRA) {
        const uint32_t black = 0xFF000000u; // bytes 00 00 00 FF: B, G, R, A
        for (int y = 0; y < H; ++y) {
            auto* row = reinterpret_cast<uint32_t*>(dst.baseAddress() + size_t(y) * dst.bytesPerRow());
            if (y < r.y || y >= r.y + r.height) {
                std::fill(row, row + W, black);
            } else {
                std::fill(row, row + r.x, black);
                std::fill(row + r.x + r.width, row + W, black);
            }
        }
        return;
    }
    // 420v: rectangle coordinates are even, so the chroma rectangle is exactly half.
    auto fillPlane = [](uint8_t* base, size_t stride, int w, int h, int rx, int ry, int rw, int rh, int bytes,
                        const uint8_t* value) {
        auto fillSpan = [&](uint8_t* p, int count) {
            if (bytes == 1) {
                std::memset(p, value[0], size_t(count));
            } else {
                for (int i = 0; i < count; ++i)
                    std::memcpy(p + size_t(i) * bytes, value, size_t(bytes));
            }
        };
        for (int y = 0; y < h; ++y) {
            uint8_t* row = base + size_t(y) * stride;
            if (y < ry || y >= ry + rh) {
                fillSpan(row, w);
            } else {
                fillSpan(row, rx);
                fillSpan(row + size_t(rx + rw) * bytes, w - rx - rw);
            }
        }
    };
    // Black in video range is luma 16 with both chroma samples at the neutral 128; zeros in all
    // three would show as green.
    const uint8_t luma = 16;
    const uint8_t chroma[2] = {128, 128};
    fillPlane(dst.baseAddressOfPlane(0), dst.bytesPerRowOfPlane(0), W, H, r.x, r.y, r.width, r.height, 1,
              &luma);
    // Rounding the size up matters for a side of 1, which letterboxRect leaves odd: plain halving
    // would give 0 and treat the picture's only chroma row or column as border.
    fillPlane(dst.baseAddressOfPlane(1), dst.bytesPerRowOfPlane(1), dst.widthOfPlane(1), dst.heightOfPlane(1),
              r.x / 2, r.y / 2, (r.width + 1) / 2, (r.height + 1) / 2, 2, chroma);
}

} // namespace

PixelTransfer::PixelTransfer() = default;

PixelTransfer::~PixelTransfer() {
    sws_freeContext(sws_);
}

// Fits the source into the destination with its proportions kept, rounded to the nearest sample
// and centred. For 1920 × 1080 into 1000 × 1000 the width is 1000 and the height 562.5, rounded to
// 563, with y = 218. With evenAligned the height drops to 562, and y = 219 drops to 218.
PixelTransfer::Rect PixelTransfer::letterboxRect(int sw, int sh, int dw, int dh, bool evenAligned) {
    Rect r;
    if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return r;
    // Compares the aspect ratios by cross-multiplying in 64 bits, which avoids both rounding and
    // int overflow.
    if (int64_t(sw) * dh >= int64_t(dw) * sh) { // source at least as wide: full width
        r.width = dw;
        r.height = int((int64_t(sh) * dw * 2 + sw) / (int64_t(sw) * 2));
    } else {
        r.height = dh;
        r.width = int((int64_t(sw) * dh * 2 + sh) / (int64_t(sh) * 2));
    }
    // Extreme shapes can round to nothing: 10000 × 1 into 100 × 100 gives height 0, which becomes
    // 1 here.
    r.width = std::clamp(r.width, 1, dw);
    r.height = std::clamp(r.height, 1, dh);
    if (evenAligned) {
        if (r.width > 1) r.width &= ~1;
        if (r.height > 1) r.height &= ~1;
        r.x = ((dw - r.width) / 2) & ~1;
        r.y = ((dh - r.height) / 2) & ~1;
    } else {
        r.x = (dw - r.width) / 2;
        r.y = (dh - r.height) / 2;
    }
    return r;
}

Status PixelTransfer::transfer(const PixelBuffer& source, PixelBuffer& destination) {
    const AVPixelFormat srcFormat = avFormat(source.pixelFormat());
    const AVPixelFormat dstFormat = avFormat(destination.pixelFormat());
    if (srcFormat == AV_PIX_FMT_NONE || dstFormat == AV_PIX_FMT_NONE)
        return status::pixelTransferNotSupported;
    if (&source == &destination) return status::parameterError;
    // Shared memory may be mapped read-only, and writing to it would crash the process. This must
    // precede fillBorders, the first write. Heap buffers have no surface and pass.
    if (destination.surface() && !destination.surface()->writable()) return status::parameterError;

    const bool yuvDestination = destination.pixelFormat() == kPixelFormat420v;
    Rect r{0, 0, destination.width(), destination.height()};
    if (mode_ == ScalingMode::letterbox) {
        r = letterboxRect(source.width(), source.height(), destination.width(), destination.height(),
                          yuvDestination);
        if (r != Rect{0, 0, destination.width(), destination.height()}) fillBorders(destination, r);
    }

    // Nothing to scale or convert: copy the rows into place (the scaler's unscaled path for
    // semi-planar pictures left the chroma of the destination untouched).
    if (PixelBuffer::copyPixels(source, destination)) return status::ok; // the same format and size
    // Reached when the picture keeps its size but sits inside a larger destination: 640 × 480 into
    // 640 × 640 lands at y = 80, with its chroma at row 40.
    if (source.pixelFormat() == destination.pixelFormat() && r.width == source.width() &&
        r.height == source.height() && source.planeCount() == destination.planeCount()) {
        for (size_t p = 0; p < source.planeCount(); ++p) {
            const int bytesPerPixel = yuvDestination ? (p == 0 ? 1 : 2) : 4;
            const int xOffset = yuvDestination ? (p == 0 ? r.x : r.x / 2) : r.x;
            const int yOffset = yuvDestination ? (p == 0 ? r.y : r.y / 2) : r.y;
            const size_t rowBytes = size_t(source.widthOfPlane(p)) * size_t(bytesPerPixel);
            for (int row = 0; row < source.heightOfPlane(p); ++row)
                std::memcpy(destination.baseAddressOfPlane(p) +
                                size_t(yOffset + row) * destination.bytesPerRowOfPlane(p) +
                                size_t(xOffset) * size_t(bytesPerPixel),
                            source.baseAddressOfPlane(p) + size_t(row) * source.bytesPerRowOfPlane(p), rowBytes);
        }
        return status::ok;
    }

    // forDisplay_ outranks realTime_. The conditional binds more loosely than |, so accurate
    // rounding is added only to the bilinear and bicubic choices.
    const int flags = forDisplay_ ? SWS_FAST_BILINEAR : (realTime_ ? SWS_BILINEAR : SWS_BICUBIC) | SWS_ACCURATE_RND;
    // Returns the same context if the parameters match, else frees it and makes another, so the
    // result must replace sws_ at once.
    sws_ = sws_getCachedContext(sws_, source.width(), source.height(), srcFormat, r.width, r.height,
                                dstFormat, flags, nullptr, nullptr, nullptr);
    if (!sws_) return status::pixelTransferNotSupported;
    const bool srcFull = source.pixelFormat() == kPixelFormatBGRA;
    const bool dstFull = destination.pixelFormat() == kPixelFormatBGRA;
    // Set on every call, because the matrices come from attachments that can change between
    // pictures while the cached context stays the same. BGRA is taken as full range and 420v as
    // video range; 0 and the two 1 << 16 values are neutral brightness, contrast and saturation.
    sws_setColorspaceDetails(sws_, sws_getCoefficients(swsColorspace(source)), srcFull ? 1 : 0,
                             sws_getCoefficients(swsColorspace(destination)), dstFull ? 1 : 0, 0, 1 << 16,
                             1 << 16);

    const uint8_t* srcPlanes[4] = {};
    int srcStrides[4] = {};
    for (size_t i = 0; i < source.planeCount(); ++i) {
        srcPlanes[i] = source.baseAddressOfPlane(i);
        srcStrides[i] = int(source.bytesPerRowOfPlane(i));
    }
    uint8_t* dstPlanes[4] = {};
    int dstStrides[4] = {};
    if (yuvDestination) {
        // The scaler knows nothing of the rectangle's position, so it is folded into the start
        // pointers. A chroma pair is two bytes: x = 10, y = 218 starts at chroma row 109, byte 10.
        dstPlanes[0] =
            destination.baseAddressOfPlane(0) + size_t(r.y) * destination.bytesPerRowOfPlane(0) + r.x;
        dstPlanes[1] = destination.baseAddressOfPlane(1) +
                       size_t(r.y / 2) * destination.bytesPerRowOfPlane(1) + size_t(r.x / 2) * 2;
        dstStrides[0] = int(destination.bytesPerRowOfPlane(0));
        dstStrides[1] = int(destination.bytesPerRowOfPlane(1));
    } else {
        dstPlanes[0] = destination.baseAddress() + size_t(r.y) * destination.bytesPerRow() + size_t(r.x) * 4;
        dstStrides[0] = int(destination.bytesPerRow());
    }
    // Returns the number of rows written; zero or a negative value counts as failure, by which
    // time the borders may already be painted.
    const int rows = sws_scale(sws_, srcPlanes, srcStrides, 0, source.height(), dstPlanes, dstStrides);
    return rows > 0 ? status::ok : status::pixelTransferNotSupported;
}

} // namespace qv::media
