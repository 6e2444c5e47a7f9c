#pragma once

#include "platform/media/MediaStatus.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>

namespace qv::media {

// A contiguous block of compressed data, allocated at once, followed by kPadding zero bytes
// that readers (bit-stream decoders) may over-read. Shared by reference; not synchronised:
// fill it before sharing it.
class BlockBuffer {
public:
    static constexpr size_t kPadding = 64;
    static constexpr size_t kMaxLength = size_t(1) << 30;

    // blockBufferBadLength for 0 or more than kMaxLength bytes, blockBufferAllocationFailed
    // when memory runs out.
    static Result<std::shared_ptr<BlockBuffer>> create(size_t length);

    // Copies `source` in at `offset`; blockBufferBadOffset / blockBufferBadLength if it does
    // not fit.
    Status replaceDataBytes(std::span<const uint8_t> source, size_t offset);

    uint8_t* data() const { return data_.get(); }
    size_t length() const { return length_; }
    std::span<const uint8_t> bytes() const { return {data_.get(), length_}; }

    BlockBuffer(const BlockBuffer&) = delete;
    BlockBuffer& operator=(const BlockBuffer&) = delete;

private:
    BlockBuffer(std::unique_ptr<uint8_t[]> data, size_t length) : data_(std::move(data)), length_(length) {}

    std::unique_ptr<uint8_t[]> data_;
    size_t length_;
};

} // namespace qv::media
