#pragma once

#include "platform/sys/Result.h"

#include <cstddef>
#include <cstdint>

namespace qv::media {

// Owns one shared mapping of a file descriptor and unmaps it when destroyed. Move-only.
class MemoryMapping {
public:
    MemoryMapping() = default;
    ~MemoryMapping() { reset(); }
    MemoryMapping(MemoryMapping&& other) noexcept;
    MemoryMapping& operator=(MemoryMapping&& other) noexcept;
    MemoryMapping(const MemoryMapping&) = delete;
    MemoryMapping& operator=(const MemoryMapping&) = delete;

    // Maps `size` bytes of `fd` from offset 0, shared, readable and optionally writable, with
    // every page mapped in at once. On failure the system's reason ("mmap: Permission denied").
    static sys::Result<MemoryMapping> map(int fd, size_t size, bool writable);

    uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    bool writable() const { return writable_; }
    bool valid() const { return data_ != nullptr; }

    void reset();

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    bool writable_ = false;
};

} // namespace qv::media
