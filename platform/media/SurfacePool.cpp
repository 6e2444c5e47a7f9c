#include "platform/media/SurfacePool.h"

#include "platform/dispatch/Mutex.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/sys/Timing.h"

#include <map>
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
        dispatch::MutexLocker lock(freeLock_);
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
        Trim trim;
        {
            dispatch::MutexLocker lock(freeLock_);
            if (free_.size() >= SurfacePool::kMaxFreeBlocks) {
                surplus = std::move(memory);
            } else {
                const size_t size = memory->size();
                free_.push_back({std::move(memory), Clock::now()});
                trim = planTrim(sys::Timing::scaled(idleOf(size)));
            }
        }
        schedule(trim);
    }

    void poolCreated(size_t size) {
        dispatch::MutexLocker lock(freeLock_);
        ++livePools_[size];
    }

    void poolDestroyed(size_t size) {
        Trim trim;
        {
            dispatch::MutexLocker lock(freeLock_);
            if (--livePools_[size] <= 0) livePools_.erase(size);
            for (const auto& f : free_)
                if (f.memory->size() == size) {
                    trim = planTrim(sys::Timing::scaled(idleOf(size)));
                    break;
                }
        }
        schedule(trim);
    }

    int count(size_t size) const {
        dispatch::MutexLocker lock(freeLock_);
        int n = 0;
        for (const auto& f : free_)
            if (f.memory->size() == size) ++n;
        return n;
    }

    // Releases blocks idle for longer than `idle`; the trim task (`fromTrim`) gives the blocks
    // of sizes a pool uses now `idleWhileUsed` instead (a live pool's spare blocks stay longer,
    // for its next burst). Returns the time until the oldest of the others would be due, or
    // nothing when none is left (then the trim task ends).
    std::optional<std::chrono::nanoseconds> releaseIdle(std::chrono::nanoseconds idle, bool fromTrim,
                                                        std::chrono::nanoseconds idleWhileUsed = {}) {
        std::vector<std::unique_ptr<SealedMemory>> released; // unmapped outside the lock
        dispatch::MutexLocker lock(freeLock_);
        const auto now = Clock::now();
        std::optional<std::chrono::nanoseconds> next;
        for (auto it = free_.begin(); it != free_.end();) {
            const auto limit = fromTrim && livePools_.count(it->memory->size()) ? idleWhileUsed : idle;
            const auto age = now - it->since;
            if (age > limit) {
                released.push_back(std::move(it->memory));
                it = free_.erase(it);
                continue;
            }
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(limit - age);
            if (!next || left < *next) next = left;
            ++it;
        }
        return next;
    }

private:
    struct Free {
        std::unique_ptr<SealedMemory> memory;
        Clock::time_point since;
    };

    // A trim to schedule: `generation` 0 means none.
    struct Trim {
        uint64_t generation = 0;
        std::chrono::nanoseconds delay{};
    };

    // A trim `delay` from now, unless one is pending that comes sooner.
    // A trim planned later supersedes the pending one, which then does nothing when it runs.
    Trim planTrim(std::chrono::nanoseconds delay) REQUIRES(freeLock_) {
        const auto due = Clock::now() + delay;
        if (trimDue_ && *trimDue_ <= due) return {};
        trimDue_ = due;
        return {++trimGeneration_, delay};
    }

    void schedule(Trim trim) {
        if (!trim.generation) return;
        // Never destroyed either: a block may come back while the process exits.
        static auto* const trimQueue = new std::shared_ptr<dispatch::SerialQueue>(
            dispatch::SerialQueue::create("com.lantrel.surfaces", dispatch::QoS::utility));
        (*trimQueue)->asyncAfter(trim.delay + std::chrono::milliseconds(1), [this, generation = trim.generation] {
            {
                dispatch::MutexLocker lock(freeLock_);
                if (generation != trimGeneration_) return;
                trimDue_.reset();
            }
            const auto next = releaseIdle(sys::Timing::scaled(SurfacePool::kMaxIdle), true,
                                          sys::Timing::scaled(SurfacePool::kMaxIdleWhileUsed));
            if (!next) return;
            Trim again;
            {
                dispatch::MutexLocker lock(freeLock_);
                again = planTrim(*next);
            }
            schedule(again);
        });
    }

    // How long a free block of this size may wait.
    std::chrono::seconds idleOf(size_t size) const REQUIRES(freeLock_) {
        return livePools_.count(size) ? SurfacePool::kMaxIdleWhileUsed : SurfacePool::kMaxIdle;
    }

    mutable dispatch::Mutex freeLock_;
    std::vector<Free> free_ GUARDED_BY(freeLock_);          // oldest first
    std::map<size_t, int> livePools_ GUARDED_BY(freeLock_); // pools in existence, by block size
    std::optional<Clock::time_point> trimDue_ GUARDED_BY(freeLock_); // when the pending trim runs
    uint64_t trimGeneration_ GUARDED_BY(freeLock_) = 0;              // the pending trim's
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
        if (!made.ok()) return nullptr;
        block = std::make_unique<SealedMemory>(std::move(made.value()));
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
