#include "platform/media/SurfacePool.h"

#include "platform/dispatch/SerialQueue.h"
#include "platform/sys/Timing.h"

#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace qv::media {

namespace {

using Clock = std::chrono::steady_clock;

// The free blocks of the process. Made once and never destroyed, so blocks released during
// static destruction still find it.
class Reserve {
public:
    static Reserve& shared() {
        static Reserve* reserve = new Reserve();
        return *reserve;
    }

    std::unique_ptr<SealedMemory> take(size_t size) {
        std::lock_guard lock(freeLock_);
        // The most recently returned first: its pages are the likeliest to be in cache.
        for (auto it = free_.rbegin(); it != free_.rend(); ++it) {
            if (it->memory->size() != size) continue;
            auto memory = std::move(it->memory);
            free_.erase(std::next(it).base());
            return memory;
        }
        return nullptr;
    }

    void put(std::unique_ptr<SealedMemory> memory) {
        std::unique_ptr<SealedMemory> surplus; // released outside the lock
        bool scheduleTrim = false;
        {
            std::lock_guard lock(freeLock_);
            if (free_.size() >= SurfacePool::kMaxFreeBlocks) {
                surplus = std::move(memory);
            } else {
                const size_t size = memory->size();
                free_.push_back({std::move(memory), Clock::now()});
                scheduleTrim = needsTrim(size);
            }
        }
        if (scheduleTrim) scheduleTrimAfter(sys::Timing::scaled(SurfacePool::kMaxIdle));
    }

    void poolCreated(size_t size) {
        std::lock_guard lock(freeLock_);
        ++livePools_[size];
    }

    void poolDestroyed(size_t size) {
        bool scheduleTrim = false;
        {
            std::lock_guard lock(freeLock_);
            if (--livePools_[size] <= 0) livePools_.erase(size);
            for (const auto& f : free_)
                if (f.memory->size() == size) {
                    scheduleTrim = needsTrim(size);
                    break;
                }
        }
        if (scheduleTrim) scheduleTrimAfter(sys::Timing::scaled(SurfacePool::kMaxIdle));
    }

    int count(size_t size) const {
        std::lock_guard lock(freeLock_);
        int n = 0;
        for (const auto& f : free_)
            if (f.memory->size() == size) ++n;
        return n;
    }

    // Releases blocks idle for longer than `idle`; the trim task (`fromTrim`) only those of
    // sizes no pool uses now (a live pool's spare blocks stay, for its next burst). Returns
    // the time until the oldest of the others would be due, or nothing when none is left (then
    // the trim task ends).
    std::optional<std::chrono::nanoseconds> releaseIdle(std::chrono::nanoseconds idle, bool fromTrim) {
        std::vector<std::unique_ptr<SealedMemory>> released; // unmapped outside the lock
        std::lock_guard lock(freeLock_);
        const auto now = Clock::now();
        std::optional<std::chrono::nanoseconds> next;
        for (auto it = free_.begin(); it != free_.end();) {
            if (fromTrim && livePools_.count(it->memory->size())) {
                ++it;
                continue;
            }
            const auto age = now - it->since;
            if (age > idle) {
                released.push_back(std::move(it->memory));
                it = free_.erase(it);
                continue;
            }
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(idle - age);
            if (!next || left < *next) next = left;
            ++it;
        }
        if (!next && fromTrim) trimScheduled_ = false;
        return next;
    }

private:
    struct Free {
        std::unique_ptr<SealedMemory> memory;
        Clock::time_point since;
    };

    void scheduleTrimAfter(std::chrono::nanoseconds delay) {
        // Never destroyed either: a block may come back while the process exits.
        static auto* const trimQueue = new std::shared_ptr<dispatch::SerialQueue>(
            dispatch::SerialQueue::create("com.lantrel.surfaces", dispatch::QoS::utility));
        (*trimQueue)->asyncAfter(delay + std::chrono::milliseconds(1), [this] {
            const auto next = releaseIdle(sys::Timing::scaled(SurfacePool::kMaxIdle), true);
            if (next) scheduleTrimAfter(*next);
        });
    }

    // With freeLock_ held: whether a block of this size left unused calls for a trim that is
    // not pending yet (then it is marked pending).
    bool needsTrim(size_t size) {
        if (trimScheduled_ || livePools_.count(size)) return false;
        trimScheduled_ = true;
        return true;
    }

    mutable std::mutex freeLock_;
    std::vector<Free> free_;            // guarded by freeLock_; oldest first
    std::map<size_t, int> livePools_;   // guarded by freeLock_: pools in existence, by block size
    bool trimScheduled_ = false;        // guarded by freeLock_: a trim is pending on the queue
};

} // namespace

SurfacePool::SurfacePool(size_t blockSize) : blockSize_(blockSize) {
    Reserve::shared().poolCreated(blockSize_);
}

SurfacePool::~SurfacePool() {
    Reserve::shared().poolDestroyed(blockSize_);
}

std::shared_ptr<SurfacePool> SurfacePool::create(size_t blockSize) {
    return std::shared_ptr<SurfacePool>(new SurfacePool(blockSize));
}

std::shared_ptr<SealedMemory> SurfacePool::take() {
    std::unique_ptr<SealedMemory> block = Reserve::shared().take(blockSize_);
    if (!block) {
        auto made = SealedMemory::create(blockSize_, "quorvi-surface");
        if (!std::holds_alternative<SealedMemory>(made)) return nullptr;
        block = std::make_unique<SealedMemory>(std::move(std::get<SealedMemory>(made)));
    }
    return std::shared_ptr<SealedMemory>(block.release(), [](SealedMemory* m) {
        Reserve::shared().put(std::unique_ptr<SealedMemory>(m));
    });
}

int SurfacePool::freeBlocks() const {
    return Reserve::shared().count(blockSize_);
}

void SurfacePool::releaseIdle(std::chrono::nanoseconds idle) {
    Reserve::shared().releaseIdle(idle, false);
}

} // namespace qv::media
