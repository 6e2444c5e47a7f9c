#include "platform/media/MemoryMapping.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <utility>

namespace qv::media {

MemoryMapping::MemoryMapping(MemoryMapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      writable_(other.writable_) {}

MemoryMapping& MemoryMapping::operator=(MemoryMapping&& other) noexcept {
    if (this != &other) {
        reset();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        writable_ = other.writable_;
    }
    return *this;
}

sys::Result<MemoryMapping> MemoryMapping::map(int fd, size_t size, bool writable) {
    if (fd < 0) return sys::Failure("mmap: no descriptor");
    if (size == 0) return sys::Failure("mmap: nothing to map (0 bytes)");
    // Populated at once: the pixels are touched whole soon after (written by a decoder or a
    // pool's user, read by a receiver), and one call that maps every page costs about half
    // of what faulting them in page by page costs (far more under virtualisation).
    void* p = ::mmap(nullptr, size, PROT_READ | (writable ? PROT_WRITE : 0), MAP_SHARED | MAP_POPULATE, fd, 0);
    if (p == MAP_FAILED) return sys::Failure(std::string("mmap: ") + std::strerror(errno));
    MemoryMapping m;
    m.data_ = static_cast<uint8_t*>(p);
    m.size_ = size;
    m.writable_ = writable;
    return m;
}

void MemoryMapping::reset() {
    if (data_) ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
}

} // namespace qv::media
