#pragma once

#include "platform/dispatch/Mutex.h"
#include "platform/media/AttachmentMap.h"
#include "platform/media/MediaStatus.h"
#include "platform/media/SealedMemory.h"

#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace qv::media {

// An uncompressed picture in memory, shared by reference count (hold it in a shared_ptr).
// Pixel formats: '420v' (NV12 video range: a Y plane and an interleaved CbCr plane at half
// resolution) and 'BGRA' (one plane of 4 bytes per pixel).
//
// "IOSurface-backed" buffers keep their pixels in SealedMemory, which another process can
// map without a copy (see surface()); others live on the heap. Pixels are always mapped;
// no locking of the base address is needed. The pixels are not synchronised: whoever writes
// them does so before sharing the buffer. Attachments are synchronised and may be read and
// written from any thread.
class PixelBuffer {
public:
    struct Plane {
        size_t offset = 0;      // from the start of the buffer's memory
        size_t bytesPerRow = 0; // stride
        int width = 0;          // samples per row (CbCr pairs for the 420v chroma plane)
        int height = 0;         // rows
        friend bool operator==(const Plane&, const Plane&) = default;
    };

    // Largest width or height accepted.
    static constexpr int kMaxDimension = 16384;

    // The planes of a new buffer of this size and format (rows 64-byte aligned), with the
    // total memory size; nothing for an unsupported format or size.
    static std::optional<std::vector<Plane>> standardPlanes(int width, int height, uint32_t pixelFormat,
                                                            size_t* totalSize = nullptr);

    // A new buffer (zero-filled). invalidSize / invalidPixelFormat / allocationFailed.
    static Result<std::shared_ptr<PixelBuffer>>
    create(int width, int height, uint32_t pixelFormat, bool ioSurfaceBacked = true);

    // A buffer over memory received from another process (SealedMemory::adopt checked its
    // seals and size). The planes must lie inside the memory and fit the format and size:
    // else invalidArgument.
    static Result<std::shared_ptr<PixelBuffer>> createWithSurface(SealedMemory surface,
                                                                                int width, int height,
                                                                                uint32_t pixelFormat,
                                                                                std::vector<Plane> planes);

    // The same over shared memory that other owners hold too (a decoder that keeps the
    // picture as a reference, say); the memory lives while any of them does.
    static Result<std::shared_ptr<PixelBuffer>>
    createWithSharedSurface(std::shared_ptr<SealedMemory> surface, int width, int height,
                            uint32_t pixelFormat, std::vector<Plane> planes);

    // Copies the pixels of `from` into `to`, which has the same format and size (else false,
    // nothing copied). Where both lay their planes out alike, one memcpy covers them all, the
    // rows' padding and the gaps between planes included (copying a picture row by row costs
    // a quarter more); otherwise one memcpy per plane where the strides agree, row by row where
    // they do not.
    static bool copyPixels(const PixelBuffer& from, PixelBuffer& to);

    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;
    ~PixelBuffer();

    int width() const { return width_; }
    int height() const { return height_; }
    uint32_t pixelFormat() const { return pixelFormat_; }

    size_t planeCount() const { return planes_.size(); }
    const std::vector<Plane>& planes() const { return planes_; }
    uint8_t* baseAddressOfPlane(size_t plane) const { return data_ + planes_[plane].offset; }
    size_t bytesPerRowOfPlane(size_t plane) const { return planes_[plane].bytesPerRow; }
    int widthOfPlane(size_t plane) const { return planes_[plane].width; }
    int heightOfPlane(size_t plane) const { return planes_[plane].height; }
    // Plane 0.
    uint8_t* baseAddress() const { return baseAddressOfPlane(0); }
    size_t bytesPerRow() const { return bytesPerRowOfPlane(0); }

    // Total size of the pixel memory.
    size_t dataSize() const { return dataSize_; }

    bool isIOSurfaceBacked() const { return surface_ != nullptr; }
    // The shared memory holding the pixels, for sending to another process (with planes());
    // null if the buffer is not IOSurface-backed. It may be larger than the planes need.
    const SealedMemory* surface() const { return surface_.get(); }

    // Attachments (thread-safe).
    void setAttachment(std::string_view key, AttachmentValue value,
                       AttachmentMode mode = AttachmentMode::shouldPropagate);
    std::optional<AttachmentValue> attachment(std::string_view key) const;
    std::optional<std::string> attachmentString(std::string_view key) const;
    void removeAttachment(std::string_view key);
    void removeAllAttachments();
    // A copy of every attachment.
    AttachmentMap attachments() const;
    // Calls `read` with the attachments in place, under their lock, and returns a copy of what
    // it returns (never a reference into the map, which the lock no longer guards afterwards);
    // a reader that looks at a few keys or copies some out spares the copy of the whole map.
    // `read` must not call back into this buffer.
    template <class Read>
    auto readAttachments(Read&& read) const {
        dispatch::MutexLocker lock(attachmentsLock_);
        return std::forward<Read>(read)(static_cast<const AttachmentMap&>(attachments_));
    }
    // Adds or replaces every attachment of `map`.
    void setAttachments(const AttachmentMap& map);

private:
    friend class PixelBufferPool;
    // A new buffer with a single owner (pools recycle it).
    static Result<std::unique_ptr<PixelBuffer>>
    allocate(int width, int height, uint32_t pixelFormat, bool ioSurfaceBacked);
    struct HeapFree {
        void operator()(uint8_t* p) const;
    };
    PixelBuffer(int width, int height, uint32_t pixelFormat, std::vector<Plane> planes);
    static bool planesFit(int width, int height, uint32_t pixelFormat, const std::vector<Plane>& planes,
                          size_t memorySize);

    int width_;
    int height_;
    uint32_t pixelFormat_;
    std::vector<Plane> planes_;
    std::shared_ptr<SealedMemory> surface_;
    std::unique_ptr<uint8_t, HeapFree> heap_;
    uint8_t* data_ = nullptr;
    size_t dataSize_ = 0;

    mutable dispatch::Mutex attachmentsLock_;
    AttachmentMap attachments_ GUARDED_BY(attachmentsLock_);
};

} // namespace qv::media
