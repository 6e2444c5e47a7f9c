#pragma once

#include "platform/media/FourCC.h"
#include "platform/media/MediaStatus.h"
#include "platform/media/PixelBuffer.h"

#include <chrono>
#include <memory>
#include <optional>
#include <variant>

namespace qv::media {

// A pool of equal pixel buffers. A buffer goes back to the pool when its last reference is
// released (on any thread) and is handed out again, attachments cleared. Free buffers unused
// for longer than the maximum age are released. Thread-safe; buffers may outlive the pool
// (they are then freed instead of returned).
class PixelBufferPool {
public:
    struct Attributes {
        int width = 0;
        int height = 0;
        uint32_t pixelFormat = kPixelFormat420v;
        bool ioSurfaceBacked = true;
    };
    struct Options {
        std::chrono::nanoseconds maximumBufferAge = std::chrono::seconds(1);
    };

    // invalidSize / invalidPixelFormat for attributes PixelBuffer::create would refuse.
    static Result<std::shared_ptr<PixelBufferPool>> create(const Attributes& attributes,
                                                                         const Options& options);
    static Result<std::shared_ptr<PixelBufferPool>> create(const Attributes& attributes) {
        return create(attributes, Options{});
    }
    ~PixelBufferPool();
    PixelBufferPool(const PixelBufferPool&) = delete;
    PixelBufferPool& operator=(const PixelBufferPool&) = delete;

    // A free buffer, or a new one. With an allocation threshold, no new buffer is made while
    // that many buffers of this pool are in use: wouldExceedAllocationThreshold (-6689).
    // allocationFailed if memory runs out.
    Result<std::shared_ptr<PixelBuffer>>
    createPixelBuffer(std::optional<int> allocationThreshold = std::nullopt);

    // Releases every free buffer now.
    void flush();

    const Attributes& attributes() const { return attributes_; }
    int buffersInUse() const;
    int freeBuffers() const;

private:
    struct State;
    PixelBufferPool(const Attributes& attributes, const Options& options);

    Attributes attributes_;
    std::shared_ptr<State> state_;
};

} // namespace qv::media
