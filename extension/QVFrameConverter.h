#pragma once

#include "platform/media/BitmapContext.h"
#include "platform/media/FormatDescription.h"
#include "platform/media/PixelBuffer.h"
#include "platform/media/PixelBufferPool.h"
#include "platform/media/PixelTransfer.h"
#include "platform/sys/Result.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>


namespace qv::ext {

// Turns any picture into one of the published stream formats ('420v', BT.709, the format's
// exact size, letterboxed with black borders) in a buffer from that format's bounded pool,
// and keeps the device's placeholder picture (drawn once, in BGRA, then only scaled).
//
// Owned by one device source and used only on its state queue; no locks of its own.
class QVFrameConverter {
public:
    struct ConvertError {
        enum class Kind { transfer, allocationThreshold, poolUnavailable };
        Kind kind = Kind::poolUnavailable;
        int32_t status = 0; // transfer only

        static ConvertError transfer(int32_t status) { return {Kind::transfer, status}; }
        static ConvertError allocationThreshold() { return {Kind::allocationThreshold, 0}; }
        static ConvertError poolUnavailable() { return {Kind::poolUnavailable, 0}; }

        // The case name, and for a transfer failure its status in parentheses: "transfer(-12905)".
        std::string description() const;
        friend bool operator==(const ConvertError& a, const ConvertError& b) {
            return a.kind == b.kind && (a.kind != Kind::transfer || a.status == b.status);
        }
    };
    using Buffer = std::shared_ptr<media::PixelBuffer>;
    using Result = sys::Result<Buffer, ConvertError>;
    // Draws the placeholder picture of `width` x `height` with this text into the context.
    using PlaceholderDrawer = std::function<void(media::BitmapContext& context, std::string_view text)>;

    static constexpr int kPlaceholderWidth = 1920;
    static constexpr int kPlaceholderHeight = 1080;
    // Live buffers a pool may hand out: 12, or 10 for formats of 3840x2160 pixels and more.
    static int allocationThreshold(int width, int height);

    // Builds the format descriptions of every table entry; pools, the transfer and the
    // placeholder come on first use.
    explicit QVFrameConverter(PlaceholderDrawer drawer);
    QVFrameConverter(const QVFrameConverter&) = delete;
    QVFrameConverter& operator=(const QVFrameConverter&) = delete;

    // The description of format `index` (clamped into the table).
    const media::FormatDescription::Ptr& formatDescription(int index) const;
    const std::vector<media::FormatDescription::Ptr>& formatDescriptions() const {
        return formatDescriptions_;
    }

    // `source` scaled (letterboxed) into a new buffer of format `index`, with BT.709 colour
    // attachments.
    Result convert(const media::PixelBuffer& source, int index);
    // The pool of format `index`, made on first use (null while it cannot be made).
    std::shared_ptr<media::PixelBufferPool> pool(int index);
    // An empty buffer of format `index` from its pool, within the allocation threshold.
    Result makeOutputBuffer(int index);
    // The placeholder picture (drawn on the first call) in format `index`, in a buffer from
    // that format's pool. The picture is scaled into a format once and copied afterwards.
    Result placeholderFrame(int index, std::string_view waitingText);
    // Releases the free buffers of every pool but the one of `keptIndex`, and the placeholder
    // scaled into those other formats.
    void flushPoolsExcept(int keptIndex);
    // How many times the placeholder picture was drawn (0 or 1).
    int placeholderDrawCount() const { return placeholderDrawCount_; }

    // Replaces the buffer's colour description by BT.709 primaries, transfer and matrix.
    static void applyColorAttachments(media::PixelBuffer& buffer);

private:
    const std::vector<media::FormatDescription::Ptr> formatDescriptions_;
    std::vector<std::shared_ptr<media::PixelBufferPool>> pools_;
    std::unique_ptr<media::PixelTransfer> transferSession_;
    Buffer placeholderBGRA_;
    std::vector<Buffer> placeholderScaled_; // per format, made on first use (not pooled)
    PlaceholderDrawer drawer_;
    int placeholderDrawCount_ = 0;
};

} // namespace qv::ext
