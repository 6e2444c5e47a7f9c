#pragma once

#include "platform/media/SealedMemory.h"

#include <chrono>
#include <cstddef>
#include <memory>

namespace qv::media {

// Equal-sized blocks of shared memory, handed out with shared ownership. A block goes back
// when its last owner releases it (on any thread) and is handed out again as it is (not
// cleared).
//
// Free blocks are kept process-wide, by size, not by pool: a pool made again for the same
// size (a decoder rebuilt for a new configuration, a phone that reconnects) takes the memory
// its predecessor let go of instead of faulting fresh pages in, which for a 4K picture costs
// more than decoding it. A background trim (one thread, "surfaces", started when first
// needed) releases a free block unused for kMaxIdle once no pool of its size exists, and
// one unused for kMaxIdleWhileUsed even while one does: a decoder's spare blocks serve its
// next burst, but the surplus of a rare peak (streams overlapping while a phone reconnects)
// is given back instead of held for the life of the process. Blocks are handed out newest
// first, so the surplus is what ages. At most kMaxFreeBlocks free blocks are kept.
//
// Thread-safe; blocks may outlive their pool.
class SurfacePool {
public:
    static constexpr std::chrono::seconds kMaxIdle{2};
    static constexpr std::chrono::seconds kMaxIdleWhileUsed{30};
    static constexpr size_t kMaxFreeBlocks = 64;

    static std::shared_ptr<SurfacePool> create(size_t blockSize);
    ~SurfacePool();
    SurfacePool(const SurfacePool&) = delete;
    SurfacePool& operator=(const SurfacePool&) = delete;

    // A free block of this size or a new one; null if memory runs out.
    std::shared_ptr<SealedMemory> take();

    size_t blockSize() const { return blockSize_; }
    // Free blocks of this pool's size, in the whole process.
    int freeBlocks() const;

    // Releases the free blocks (of every size, in use by a pool or not) unused for longer
    // than `idle`, now.
    static void releaseIdle(std::chrono::nanoseconds idle);

private:
    explicit SurfacePool(size_t blockSize);

    size_t blockSize_;
};

} // namespace qv::media
