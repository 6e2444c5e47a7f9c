#pragma once

#include "platform/media/SealedMemory.h"

#include <memory>

namespace qv::media {

// Equal-sized blocks of shared memory, handed out with shared ownership. A block goes back to
// the pool when its last owner releases it (on any thread) and is handed out again as it is
// (not cleared). Thread-safe; blocks may outlive the pool (they are then freed).
class SurfacePool {
public:
    static std::shared_ptr<SurfacePool> create(size_t blockSize);
    ~SurfacePool();
    SurfacePool(const SurfacePool&) = delete;
    SurfacePool& operator=(const SurfacePool&) = delete;

    // A free block or a new one; null if memory runs out.
    std::shared_ptr<SealedMemory> take();

    size_t blockSize() const { return blockSize_; }
    int freeBlocks() const;

private:
    struct State;
    explicit SurfacePool(size_t blockSize);

    size_t blockSize_;
    std::shared_ptr<State> state_;
};

} // namespace qv::media
