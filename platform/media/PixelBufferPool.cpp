/*
 * Hands out pixel buffers of one format and size and takes them back for reuse. createPixelBuffer
 * prefers a free buffer and allocates otherwise; the deleter of the returned shared_ptr passes the
 * buffer to State::recycle when its last owner lets go. Free buffers past the maximum age are
 * dropped during these two calls, not by a timer.
 */
#include "platform/media/PixelBufferPool.h"

#include "platform/dispatch/Mutex.h"

#include <deque>

namespace qv::media {

using Clock = std::chrono::steady_clock;

// Kept apart from the pool so that a returning buffer can find out, through a weak_ptr, whether
// the pool still exists.
struct PixelBufferPool::State {
    Options options;
    mutable dispatch::Mutex freeLock;
    // Free buffers, most recently returned last, and the count in use.
    std::deque<std::pair<std::unique_ptr<PixelBuffer>, Clock::time_point>> free GUARDED_BY(freeLock);
    int inUse GUARDED_BY(freeLock) = 0;

    // Clears the attachments so the next user does not inherit them; the old pixels stay. `aged`
    // is declared before the lock and so destroyed after it, which frees memory with the lock
    // released.
    void recycle(std::unique_ptr<PixelBuffer> buffer) {
        buffer->removeAllAttachments();
        std::vector<std::unique_ptr<PixelBuffer>> aged;
        const auto now = Clock::now();
        dispatch::MutexLocker lock(freeLock);
        --inUse;
        dropAged(now, aged);
        free.emplace_back(std::move(buffer), now);
    }

    // The oldest buffers are in front, so the scan stops at the first one young enough.
    void dropAged(Clock::time_point now, std::vector<std::unique_ptr<PixelBuffer>>& out) REQUIRES(freeLock) {
        while (!free.empty() && now - free.front().second > options.maximumBufferAge) {
            out.push_back(std::move(free.front().first));
            free.pop_front();
        }
    }
};

PixelBufferPool::PixelBufferPool(const Attributes& attributes, const Options& options)
    : attributes_(attributes), state_(std::make_shared<State>()) {
    state_->options = options;
}

PixelBufferPool::~PixelBufferPool() = default;

Result<std::shared_ptr<PixelBufferPool>> PixelBufferPool::create(const Attributes& attributes,
                                                                               const Options& options) {
    if (attributes.pixelFormat != kPixelFormat420v && attributes.pixelFormat != kPixelFormatBGRA)
        return sys::Failure(status::invalidPixelFormat);
    if (!PixelBuffer::standardPlanes(attributes.width, attributes.height, attributes.pixelFormat))
        return sys::Failure(status::invalidSize);
    return std::shared_ptr<PixelBufferPool>(new PixelBufferPool(attributes, options));
}

Result<std::shared_ptr<PixelBuffer>>
PixelBufferPool::createPixelBuffer(std::optional<int> allocationThreshold) {
    std::unique_ptr<PixelBuffer> buffer;
    std::vector<std::unique_ptr<PixelBuffer>> aged; // freed after the lock is released
    {
        dispatch::MutexLocker lock(state_->freeLock);
        state_->dropAged(Clock::now(), aged);
        if (!state_->free.empty()) {
            // Taking the most recently returned buffer lets surplus ones grow old at the front and
            // be dropped.
            buffer = std::move(state_->free.back().first);
            state_->free.pop_back();
        } else if (allocationThreshold && state_->inUse >= *allocationThreshold) {
            return sys::Failure(status::wouldExceedAllocationThreshold);
        }
        ++state_->inUse; // counted before allocating, so concurrent callers respect the threshold
    }
    if (!buffer) {
        auto made = PixelBuffer::allocate(attributes_.width, attributes_.height, attributes_.pixelFormat,
                                          attributes_.ioSurfaceBacked);
        if (!made) {
            // Takes back the count made above, or the failed attempt would use up the threshold
            // for good.
            dispatch::MutexLocker lock(state_->freeLock);
            --state_->inUse;
            return sys::Failure(made.error());
        }
        buffer = std::move(made).value();
    }
    std::weak_ptr<State> weakState = state_;
    return std::shared_ptr<PixelBuffer>(buffer.release(), [weakState](PixelBuffer* p) {
        // If the pool is gone, `owned` simply deletes the buffer.
        std::unique_ptr<PixelBuffer> owned(p);
        if (auto state = weakState.lock()) state->recycle(std::move(owned));
    });
}

// Buffers in use are untouched and return to the free list later. `dropped` outlives the lock, so
// the memory is freed outside it.
void PixelBufferPool::flush() {
    std::deque<std::pair<std::unique_ptr<PixelBuffer>, Clock::time_point>> dropped;
    dispatch::MutexLocker lock(state_->freeLock);
    dropped.swap(state_->free);
}

int PixelBufferPool::buffersInUse() const {
    dispatch::MutexLocker lock(state_->freeLock);
    return state_->inUse;
}

int PixelBufferPool::freeBuffers() const {
    dispatch::MutexLocker lock(state_->freeLock);
    return int(state_->free.size());
}

} // namespace qv::media
