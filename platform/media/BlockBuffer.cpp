/*
 * Allocates a fixed-size block with zeroed padding behind it and copies data in within the payload
 * bounds. The payload itself starts uninitialised, so fill it before reading.
 */
#include "platform/media/BlockBuffer.h"

#include <cstring>
#include <new>

namespace qv::media {

Result<std::shared_ptr<BlockBuffer>> BlockBuffer::create(size_t length) {
    if (length == 0 || length > kMaxLength) return sys::Failure(status::blockBufferBadLength);
    std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[length + kPadding]);
    if (!data) return sys::Failure(status::blockBufferAllocationFailed);
    std::memset(data.get() + length, 0, kPadding);
    return std::shared_ptr<BlockBuffer>(new BlockBuffer(std::move(data), length));
}

Status BlockBuffer::replaceDataBytes(std::span<const uint8_t> source, size_t offset) {
    if (offset > length_) return status::blockBufferBadOffset;
    // Subtracting is free of wrap-around because the offset was checked first: with length 100 and
    // offset 90, 11 bytes are refused.
    if (source.size() > length_ - offset) return status::blockBufferBadLength;
    if (!source.empty()) std::memcpy(data_.get() + offset, source.data(), source.size());
    return status::ok;
}

} // namespace qv::media
