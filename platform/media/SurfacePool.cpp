#include "platform/media/SurfacePool.h"

#include <mutex>
#include <vector>

namespace qv::media {

struct SurfacePool::State {
    mutable std::mutex freeLock;
    std::vector<std::unique_ptr<SealedMemory>> free; // guarded by freeLock
};

SurfacePool::SurfacePool(size_t blockSize) : blockSize_(blockSize), state_(std::make_shared<State>()) {}

SurfacePool::~SurfacePool() = default;

std::shared_ptr<SurfacePool> SurfacePool::create(size_t blockSize) {
    return std::shared_ptr<SurfacePool>(new SurfacePool(blockSize));
}

std::shared_ptr<SealedMemory> SurfacePool::take() {
    std::unique_ptr<SealedMemory> block;
    {
        std::lock_guard lock(state_->freeLock);
        if (!state_->free.empty()) {
            block = std::move(state_->free.back());
            state_->free.pop_back();
        }
    }
    if (!block) {
        auto made = SealedMemory::create(blockSize_, "quorvi-surface");
        if (!std::holds_alternative<SealedMemory>(made)) return nullptr;
        block = std::make_unique<SealedMemory>(std::move(std::get<SealedMemory>(made)));
    }
    std::weak_ptr<State> weakState = state_;
    return std::shared_ptr<SealedMemory>(block.release(), [weakState](SealedMemory* m) {
        std::unique_ptr<SealedMemory> owned(m);
        if (auto state = weakState.lock()) {
            std::lock_guard lock(state->freeLock);
            state->free.push_back(std::move(owned));
        }
    });
}

int SurfacePool::freeBlocks() const {
    std::lock_guard lock(state_->freeLock);
    return int(state_->free.size());
}

} // namespace qv::media
