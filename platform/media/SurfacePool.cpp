#include "platform/media/SurfacePool.h"

#include "platform/dispatch/SerialQueue.h"
#include "platform/sys/Timing.h"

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
                free_.push_back({std::move(memory), Clock::now()});
                scheduleTrim = !trimScheduled_;
                trimScheduled_ = true;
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

    // Releases blocks idle for longer than `idle`; returns the time until the oldest of the
    // others would be, or nothing when none is left (then the trim task, `fromTrim`, ends).
    std::optional<std::chrono::nanoseconds> releaseIdle(std::chrono::nanoseconds idle, bool fromTrim) {
        std::vector<std::unique_ptr<SealedMemory>> released; // unmapped outside the lock
        std::lock_guard lock(freeLock_);
        const auto now = Clock::now();
        std::optional<std::chrono::nanoseconds> next;
        for (auto it = free_.begin(); it != free_.end();) {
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

    mutable std::mutex freeLock_;
    std::vector<Free> free_;     // guarded by freeLock_; oldest first
    bool trimScheduled_ = false; // guarded by freeLock_: a trim is pending on the queue
};

} // namespace

SurfacePool::SurfacePool(size_t blockSize) : blockSize_(blockSize) {}

SurfacePool::~SurfacePool() = default;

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
