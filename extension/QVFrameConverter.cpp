/*
 * Produces 420v output buffers tagged BT.709, either by letterboxing a source picture or by
 * reusing a placeholder picture. Each call clamps its format index, takes a buffer from that
 * format's lazily made pool, fills it by scaling or copying, then replaces its colour attachments.
 * The descriptions, pools and scaled placeholders sit in parallel vectors in the order of the
 * stream format table, so one index serves all of them. Failures come back as a ConvertError.
 */
#include "extension/QVFrameConverter.h"

#include "extension/QVStreamFormat.h"
#include "platform/media/FourCC.h"
#include "platform/media/MediaStatus.h"


#include <cstdlib>

namespace qv::ext {

namespace {

constexpr long long kUltraHDPixels = 3840LL * 2160LL;

// Shared by the format descriptions and the buffer attachments, so both carry the same colour
// values.
const media::AttachmentMap& bt709Extensions() {
    static const media::AttachmentMap extensions = [] {
        media::AttachmentMap map;
        map.set(media::attachment::colorPrimaries, std::string(media::attachment::itu_R_709_2));
        map.set(media::attachment::transferFunction, std::string(media::attachment::itu_R_709_2));
        map.set(media::attachment::yCbCrMatrix, std::string(media::attachment::itu_R_709_2));
        return map;
    }();
    return extensions;
}

std::vector<media::FormatDescription::Ptr> makeFormatDescriptions() {
    std::vector<media::FormatDescription::Ptr> out;
    for (const QVStreamFormat& format : streamFormatTable()) {
        auto made = media::FormatDescription::createVideo(media::kPixelFormat420v, format.width,
                                                          format.height, bt709Extensions());
        if (!made || !*made) std::abort(); // the table holds only valid sizes
        out.push_back(*made);
    }
    return out;
}

} // namespace

std::string QVFrameConverter::ConvertError::description() const {
    switch (kind) {
    case Kind::transfer:
        return "transfer(" + std::to_string(status) + ")";
    case Kind::allocationThreshold:
        return "allocationThreshold";
    case Kind::poolUnavailable:
        return "poolUnavailable";
    }
    return "poolUnavailable";
}

// The product is taken in 64 bits so that large sizes cannot overflow int. 1920x1080 is 2,073,600
// pixels and gets 12; 3840x2160 equals the limit of 8,294,400, is not below it, and gets 10.
int QVFrameConverter::allocationThreshold(int width, int height) {
    return static_cast<long long>(width) * height < kUltraHDPixels ? 12 : 10;
}

// The pool and placeholder vectors get their full length here, filled with null, so a clamped
// index is in range before anything has been made.
QVFrameConverter::QVFrameConverter(PlaceholderDrawer drawer)
    : formatDescriptions_(makeFormatDescriptions()), pools_(streamFormatTable().size()),
      placeholderScaled_(streamFormatTable().size()), drawer_(std::move(drawer)) {}

const media::FormatDescription::Ptr& QVFrameConverter::formatDescription(int index) const {
    return formatDescriptions_[static_cast<size_t>(clampFormatIndex(index))];
}

std::shared_ptr<media::PixelBufferPool> QVFrameConverter::pool(int index) {
    const int i = clampFormatIndex(index);
    auto& slot = pools_[static_cast<size_t>(i)];
    if (slot) return slot;
    const QVStreamFormat& format = streamFormatTable()[static_cast<size_t>(i)];
    auto made = media::PixelBufferPool::create({format.width, format.height, media::kPixelFormat420v, true});
    // On failure the slot stays null, so the next call tries to make the pool again.
    if (made) slot = *made;
    return slot;
}

QVFrameConverter::Result QVFrameConverter::makeOutputBuffer(int index) {
    const int i = clampFormatIndex(index);
    auto bufferPool = pool(i);
    if (!bufferPool) return sys::Failure(ConvertError::poolUnavailable());
    const QVStreamFormat& format = streamFormatTable()[static_cast<size_t>(i)];
    auto made = bufferPool->createPixelBuffer(allocationThreshold(format.width, format.height));
    if (!made) {
        // Reaching the threshold is reported apart from other failures, so a caller can tell too
        // many live buffers from a pool that cannot deliver.
        if (made.error() == media::status::wouldExceedAllocationThreshold)
            return sys::Failure(ConvertError::allocationThreshold());
        return sys::Failure(ConvertError::poolUnavailable());
    }
    auto buffer = std::move(made).value();
    if (!buffer) return sys::Failure(ConvertError::poolUnavailable());
    return buffer;
}

QVFrameConverter::Result QVFrameConverter::convert(const media::PixelBuffer& source, int index) {
    if (!transferSession_) {
        transferSession_ = std::make_unique<media::PixelTransfer>();
        transferSession_->setScalingMode(media::PixelTransfer::ScalingMode::letterbox);
        transferSession_->setRealTime(true);
    }
    // A failure here is returned before any pixels are scaled.
    Result made = makeOutputBuffer(index);
    if (!made) return made;
    Buffer output = std::move(made).value();
    if (const media::Status status = transferSession_->transfer(source, *output); status != media::status::ok)
        return sys::Failure(ConvertError::transfer(status)); // the output buffer goes back to its pool
    applyColorAttachments(*output);
    return output;
}

QVFrameConverter::Result QVFrameConverter::placeholderFrame(int index, std::string_view waitingText) {
    // waitingText matters only on the call that creates this picture; later calls reuse the
    // picture whatever text they pass.
    if (!placeholderBGRA_) {
        auto made =
            media::PixelBuffer::create(kPlaceholderWidth, kPlaceholderHeight, media::kPixelFormatBGRA, true);
        if (!made || !*made) return sys::Failure(ConvertError::poolUnavailable());
        Buffer picture = *made;
        if (auto context = media::BitmapContext::create(picture); context && drawer_) {
            drawer_(*context, waitingText);
            ++placeholderDrawCount_;
        }
        // The picture is kept even when no context or drawer was available; the draw count then
        // stays 0.
        placeholderBGRA_ = std::move(picture);
    }
    // Scaling the picture costs far more than copying it: scale it once per format, then
    // copy that into each tick's pooled buffer.
    const int i = clampFormatIndex(index);
    Buffer& scaled = placeholderScaled_[static_cast<size_t>(i)];
    if (!scaled) {
        Result made = convert(*placeholderBGRA_, i);
        if (!made) return made;
        const Buffer& pooled = made.value();
        auto copy =
            media::PixelBuffer::create(pooled->width(), pooled->height(), pooled->pixelFormat(), false);
        // Without a private copy the converted frame is still good to return; the slot stays empty
        // and the next call scales again.
        if (!copy || !*copy) return made;
        media::PixelBuffer::copyPixels(*pooled, **copy);
        // The cached copy is allocated outside the pool, so holding it does not use up one of the
        // pool's limited buffers.
        scaled = *copy;
        return made;
    }
    Result made = makeOutputBuffer(i);
    if (!made) return made;
    const Buffer& output = made.value();
    media::PixelBuffer::copyPixels(*scaled, *output);
    // This buffer did not pass through convert(), so its colour attachments are set here.
    applyColorAttachments(*output);
    return made;
}

// keptIndex is compared without clamping, so a value outside the table, such as -1, flushes every
// pool. The pool objects and the BGRA picture remain, so a flushed format needs only a new
// scaling, not a new drawing.
void QVFrameConverter::flushPoolsExcept(int keptIndex) {
    for (size_t i = 0; i < pools_.size(); ++i) {
        if (static_cast<int>(i) == keptIndex) continue;
        if (pools_[i]) pools_[i]->flush();
        placeholderScaled_[i].reset();
    }
}

// Old keys are removed first so that colour information outside the three BT.709 entries does not
// linger on a reused buffer.
void QVFrameConverter::applyColorAttachments(media::PixelBuffer& buffer) {
    for (const std::string& key : media::FormatDescription::extensionKeysCommonWithImageBuffers())
        buffer.removeAttachment(key);
    for (const auto& entry : bt709Extensions().entries())
        buffer.setAttachment(entry.key, entry.value, media::AttachmentMode::shouldPropagate);
}

} // namespace qv::ext
