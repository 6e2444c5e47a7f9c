/*
 * Lays out, allocates, wraps and copies uncompressed pictures. standardPlanes holds the geometry
 * rules: allocate builds new buffers from its result, and planesFit measures planes supplied from
 * elsewhere against it. The constructor stores only the geometry; the factories then point data_
 * at memory kept alive by surface_ or heap_, so a buffer is usable only once a factory has
 * returned it. Attachments sit apart from the pixels, behind their own lock.
 */
#include "platform/media/PixelBuffer.h"

#include "platform/media/FourCC.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace qv::media {

namespace {
constexpr size_t kAlign = 64;
// Rounds up to the next multiple of kAlign: 1918 becomes 1920, and 1920 stays as it is.
constexpr size_t alignUp(size_t v) {
    return (v + kAlign - 1) / kAlign * kAlign;
}
} // namespace

// The heap pixels come from std::aligned_alloc, which must be paired with std::free; the default
// deleter would use delete.
void PixelBuffer::HeapFree::operator()(uint8_t* p) const {
    std::free(p);
}

PixelBuffer::PixelBuffer(int width, int height, uint32_t pixelFormat, std::vector<Plane> planes)
    : width_(width), height_(height), pixelFormat_(pixelFormat), planes_(std::move(planes)) {}

PixelBuffer::~PixelBuffer() = default;

// Stacks the planes one after another. A 5 × 3 '420v' picture gets a Y plane at offset 0 with
// stride 64 (192 bytes), then a 3 × 2 CbCr plane at offset 192 with stride 64, ending at 320; with
// the spare 64 bytes the total is 384.
std::optional<std::vector<PixelBuffer::Plane>>
PixelBuffer::standardPlanes(int width, int height, uint32_t pixelFormat, size_t* totalSize) {
    // Bounding the size first also keeps the arithmetic below from overflowing: the largest BGRA
    // picture has 65536-byte rows and takes 2^30 bytes before the spare room.
    if (width < 1 || height < 1 || width > kMaxDimension || height > kMaxDimension) return std::nullopt;
    std::vector<Plane> planes;
    size_t offset = 0;
    auto add = [&](int w, int h, size_t bytesPerSample) {
        Plane p;
        p.offset = offset;
        p.bytesPerRow = alignUp(size_t(w) * bytesPerSample);
        p.width = w;
        p.height = h;
        offset = alignUp(offset + p.bytesPerRow * size_t(h));
        planes.push_back(p);
    };
    if (pixelFormat == kPixelFormat420v) {
        add(width, height, 1);
        // Rounding up gives the last column and row of an odd-sized picture a chroma sample of
        // their own.
        add((width + 1) / 2, (height + 1) / 2, 2);
    } else if (pixelFormat == kPixelFormatBGRA) {
        add(width, height, 4);
    } else {
        return std::nullopt;
    }
    // Room for vectorised code that reads a little past the last row.
    if (totalSize) *totalSize = offset + kAlign;
    return planes;
}

Result<std::shared_ptr<PixelBuffer>>
PixelBuffer::create(int width, int height, uint32_t pixelFormat, bool ioSurfaceBacked) {
    // allocate returns a sole owner so that a pool can attach its own deleter; here ordinary
    // shared ownership is enough.
    auto made = allocate(width, height, pixelFormat, ioSurfaceBacked);
    if (!made) return sys::Failure(made.error());
    return std::shared_ptr<PixelBuffer>(std::move(made).value());
}

Result<std::unique_ptr<PixelBuffer>>
PixelBuffer::allocate(int width, int height, uint32_t pixelFormat, bool ioSurfaceBacked) {
    // Checked before the layout so that an empty result from standardPlanes can only mean a bad
    // size.
    if (pixelFormat != kPixelFormat420v && pixelFormat != kPixelFormatBGRA) return sys::Failure(status::invalidPixelFormat);
    size_t total = 0;
    auto planes = standardPlanes(width, height, pixelFormat, &total);
    if (!planes) return sys::Failure(status::invalidSize);
    // The constructor is private, out of reach of std::make_unique. From here on an early return
    // frees the half-built buffer.
    std::unique_ptr<PixelBuffer> buffer(new PixelBuffer(width, height, pixelFormat, std::move(*planes)));
    if (ioSurfaceBacked) {
        auto memory = SealedMemory::create(total, "quorvi-pixels");
        if (!memory.ok()) return sys::Failure(status::allocationFailed);
        buffer->surface_ = std::make_shared<SealedMemory>(std::move(memory.value()));
        buffer->data_ = buffer->surface_->data();
    } else {
        // aligned_alloc expects a size that is a multiple of the alignment.
        auto* p = static_cast<uint8_t*>(std::aligned_alloc(kAlign, alignUp(total)));
        if (!p) return sys::Failure(status::allocationFailed);
        // aligned_alloc leaves its memory uninitialised, while new buffers are promised to be
        // zero-filled.
        std::memset(p, 0, total);
        buffer->heap_.reset(p);
        buffer->data_ = p;
    }
    buffer->dataSize_ = total;
    return buffer;
}

// Plane count, widths and heights must equal the standard layout's, but offsets and strides may
// differ, since another producer may pad its rows otherwise. A stride must still hold one row of
// samples and not exceed 2^20 bytes, which keeps the span computed below within range.
bool PixelBuffer::planesFit(int width, int height, uint32_t pixelFormat, const std::vector<Plane>& planes,
                            size_t memorySize) {
    auto expected = standardPlanes(width, height, pixelFormat);
    if (!expected || expected->size() != planes.size()) return false;
    const size_t bytesPerSample = pixelFormat == kPixelFormatBGRA ? 4 : 1;
    for (size_t i = 0; i < planes.size(); ++i) {
        const Plane& p = planes[i];
        const Plane& e = (*expected)[i];
        const size_t sampleBytes = (pixelFormat == kPixelFormat420v && i == 1) ? 2 : bytesPerSample;
        if (p.width != e.width || p.height != e.height) return false;
        if (p.bytesPerRow < size_t(p.width) * sampleBytes || p.bytesPerRow > (size_t(1) << 20)) return false;
        // Last byte of the plane inside the memory, without overflow (sizes are bounded above).
        const size_t span = p.bytesPerRow * size_t(p.height - 1) + size_t(p.width) * sampleBytes;
        // Testing the offset first keeps the subtraction from wrapping. With 320 bytes of memory,
        // a 3 × 2 CbCr plane at offset 192 with stride 64 spans 64 + 6 = 70 bytes and fits in the
        // 128 left.
        if (p.offset > memorySize || span > memorySize - p.offset) return false;
    }
    return true;
}

Result<std::shared_ptr<PixelBuffer>> PixelBuffer::createWithSurface(SealedMemory surface,
                                                                                  int width, int height,
                                                                                  uint32_t pixelFormat,
                                                                                  std::vector<Plane> planes) {
    return createWithSharedSurface(std::make_shared<SealedMemory>(std::move(surface)), width, height,
                                   pixelFormat, std::move(planes));
}

Result<std::shared_ptr<PixelBuffer>>
PixelBuffer::createWithSharedSurface(std::shared_ptr<SealedMemory> surface, int width, int height,
                                     uint32_t pixelFormat, std::vector<Plane> planes) {
    // Must come first, because the plane check below reads the surface's size.
    if (!surface) return sys::Failure(status::invalidArgument);
    if (pixelFormat != kPixelFormat420v && pixelFormat != kPixelFormatBGRA) return sys::Failure(status::invalidPixelFormat);
    if (!planesFit(width, height, pixelFormat, planes, surface->size())) return sys::Failure(status::invalidArgument);
    std::shared_ptr<PixelBuffer> buffer(new PixelBuffer(width, height, pixelFormat, std::move(planes)));
    // Size and address are read before the move, which leaves `surface` null.
    buffer->dataSize_ = surface->size();
    buffer->data_ = surface->data();
    buffer->surface_ = std::move(surface);
    return buffer;
}

// Attachments are not copied. Both buffers passed through standardPlanes or planesFit, so equal
// format and size imply equal plane widths and heights, and the row sizes of `from` serve for
// both.
bool PixelBuffer::copyPixels(const PixelBuffer& from, PixelBuffer& to) {
    if (&from == &to || from.pixelFormat_ != to.pixelFormat_ || from.width_ != to.width_ ||
        from.height_ != to.height_ || from.planes_.size() != to.planes_.size())
        return false;
    const size_t bytesPerSample = from.pixelFormat_ == kPixelFormatBGRA ? 4 : 1;
    auto rowBytes = [&](size_t plane) {
        const size_t sampleBytes = (from.pixelFormat_ == kPixelFormat420v && plane == 1) ? 2 : bytesPerSample;
        return size_t(from.planes_[plane].width) * sampleBytes;
    };
    if (from.planes_ == to.planes_) {
        // From the lowest plane start to the highest plane end (the last row's end, not its
        // stride: a received buffer's memory may stop there).
        size_t begin = SIZE_MAX, end = 0;
        for (size_t i = 0; i < from.planes_.size(); ++i) {
            const Plane& p = from.planes_[i];
            // With no rows, height - 1 would turn into a huge size_t.
            if (p.height < 1) continue;
            begin = std::min(begin, p.offset);
            end = std::max(end, p.offset + p.bytesPerRow * size_t(p.height - 1) + rowBytes(i));
        }
        // For the 5 × 3 '420v' layout this is one copy of bytes 0 to 262: the CbCr plane starts at
        // 192 and spans 70.
        if (begin < end) std::memcpy(to.data_ + begin, from.data_ + begin, end - begin);
        return true;
    }
    for (size_t i = 0; i < from.planes_.size(); ++i) {
        const Plane& f = from.planes_[i];
        const Plane& t = to.planes_[i];
        const size_t bytes = rowBytes(i);
        if (f.height < 1) continue;
        // Equal strides are enough here even if the plane offsets differ. The last row is again
        // copied without its padding.
        if (f.bytesPerRow == t.bytesPerRow) { // the plane in one copy (a decoder's planes lie apart)
            std::memcpy(to.data_ + t.offset, from.data_ + f.offset, f.bytesPerRow * size_t(f.height - 1) + bytes);
            continue;
        }
        // With different strides only the samples of each row are copied, and the destination's
        // padding keeps its old bytes.
        for (int y = 0; y < f.height; ++y)
            std::memcpy(to.data_ + t.offset + size_t(y) * t.bytesPerRow,
                        from.data_ + f.offset + size_t(y) * f.bytesPerRow, bytes);
    }
    return true;
}

void PixelBuffer::setAttachment(std::string_view key, AttachmentValue value, AttachmentMode mode) {
    dispatch::MutexLocker lock(attachmentsLock_);
    attachments_.set(key, std::move(value), mode);
}

std::optional<AttachmentValue> PixelBuffer::attachment(std::string_view key) const {
    dispatch::MutexLocker lock(attachmentsLock_);
    return attachments_.get(key);
}

std::optional<std::string> PixelBuffer::attachmentString(std::string_view key) const {
    dispatch::MutexLocker lock(attachmentsLock_);
    return attachments_.getString(key);
}

void PixelBuffer::removeAttachment(std::string_view key) {
    dispatch::MutexLocker lock(attachmentsLock_);
    attachments_.remove(key);
}

void PixelBuffer::removeAllAttachments() {
    dispatch::MutexLocker lock(attachmentsLock_);
    attachments_.clear();
}

AttachmentMap PixelBuffer::attachments() const {
    dispatch::MutexLocker lock(attachmentsLock_);
    return attachments_;
}

// Keys missing from `map` keep their present values. One lock spans the whole loop, so other
// threads see either none or all of the new entries.
void PixelBuffer::setAttachments(const AttachmentMap& map) {
    dispatch::MutexLocker lock(attachmentsLock_);
    for (const auto& e : map.entries())
        attachments_.set(e.key, e.value, e.mode);
}

} // namespace qv::media
