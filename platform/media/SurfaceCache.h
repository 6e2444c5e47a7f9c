#pragma once

#include "platform/io/UniqueFd.h"
#include "platform/media/SealedMemory.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <variant>

namespace qv::media {

// Read-only mappings of shared memory received from one peer, kept so that memory that
// comes back is not mapped anew: a peer's pool hands out the same few buffers over and over,
// and mapping a 1080p picture and faulting its pages in costs more than copying it.
//
// Memory is recognised by the identity of its memory file (device and inode), which cannot
// be given to another file while a mapping here holds this one. At most `capacity` memories
// are kept, the least recently received going first; one not received for `maxIdle` goes at
// the next adopt(), so memory a peer has let go of is not held for long after.
//
// Not thread-safe: it belongs to one connection and is used on that connection's queue. The
// mappings it hands out stay valid for as long as their holders keep them, cached or not.
class SurfaceCache {
public:
    static constexpr size_t kDefaultCapacity = 24;
    static constexpr std::chrono::milliseconds kDefaultMaxIdle{1000};

    // A capacity of 0 keeps nothing: every adopt() maps anew.
    explicit SurfaceCache(size_t capacity = kDefaultCapacity, std::chrono::milliseconds maxIdle = kDefaultMaxIdle);

    // As SealedMemory::adopt(fd, size, readOnly), with the same checks and refusals the first
    // time a memory arrives; afterwards the mapping made then, once its size is checked again.
    sys::Result<std::shared_ptr<SealedMemory>> adopt(io::UniqueFd fd, size_t size);

    // Forgets every mapping (pictures still holding one keep it).
    void clear() { entries_.clear(); }
    size_t size() const { return entries_.size(); }

private:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        uint64_t device = 0;
        uint64_t inode = 0;
        std::shared_ptr<SealedMemory> memory;
        Clock::time_point lastUsed;
    };

    const size_t capacity_;
    const std::chrono::milliseconds maxIdle_;
    std::list<Entry> entries_; // most recently received first
};

} // namespace qv::media
