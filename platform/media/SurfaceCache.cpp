/*
 * Looks up incoming shared memory by its file identity and maps it only when no entry matches.
 * Each adopt() first drops idle entries, then searches; a hit moves to the front of the list, and
 * a miss is mapped, put at the front and may push out the last entry.
 */
#include "platform/media/SurfaceCache.h"

#include <sys/stat.h>

namespace qv::media {

SurfaceCache::SurfaceCache(size_t capacity, std::chrono::milliseconds maxIdle)
    : capacity_(capacity), maxIdle_(maxIdle) {}

sys::Result<std::shared_ptr<SealedMemory>> SurfaceCache::adopt(io::UniqueFd fd, size_t size) {
    const auto now = Clock::now();
    // Runs before the search, so with a limit of 1000 ms a memory that returns after 1200 ms is
    // mapped again.
    entries_.remove_if([&](const Entry& e) { return now - e.lastUsed > maxIdle_; });

    struct stat st {};
    if (fd && capacity_ > 0 && ::fstat(fd.get(), &st) == 0) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->device != uint64_t(st.st_dev) || it->inode != uint64_t(st.st_ino)) continue;
            // The file is sealed against resizing, so a different size is the sender's error.
            if (it->memory->size() != size)
                return sys::Failure("shared memory is " + std::to_string(it->memory->size()) + " bytes, expected " +
                       std::to_string(size));
            it->lastUsed = now;
            // Splicing relinks the node without copying it. The incoming descriptor closes on
            // return, as the kept mapping has its own.
            entries_.splice(entries_.begin(), entries_, it);
            return entries_.front().memory;
        }
    }

    auto adopted = SealedMemory::adopt(std::move(fd), size, SealedMemory::Access::readOnly);
    if (!adopted) return sys::Failure(adopted.error());
    auto memory = std::make_shared<SealedMemory>(std::move(adopted.value()));
    // The inode is still 0 if fstat was skipped or failed; such memory has no identity to be found
    // by.
    if (capacity_ == 0 || st.st_ino == 0) return memory;
    entries_.push_front({uint64_t(st.st_dev), uint64_t(st.st_ino), memory, now});
    if (entries_.size() > capacity_) entries_.pop_back();
    return memory;
}

} // namespace qv::media
