/*
 * Passes the newest frame between threads, changing frame, timestamp and drain mark together under
 * one lock.
 */
#include "app/feed/LatestFrameSlot.h"

#include <utility>

namespace qv::feed {

bool LatestFrameSlot::put(std::shared_ptr<media::PixelBuffer> frame, uint32_t timestampMs) {
    std::shared_ptr<media::PixelBuffer> replaced; // released outside the lock
    bool wasScheduled;
    {
        dispatch::MutexLocker lock(slotLock);
        if (slotFrame_) supersededFrames_.fetch_add(1, std::memory_order_relaxed);
        replaced = std::exchange(slotFrame_, std::move(frame));
        slotTimestampMs_ = timestampMs;
        wasScheduled = std::exchange(slotDrainScheduled_, true);
    }
    return !wasScheduled;
}

std::optional<LatestFrameSlot::Frame> LatestFrameSlot::take() {
    dispatch::MutexLocker lock(slotLock);
    // Cleared even when the slot is empty, and under the lock that empties it, so a frame put
    // after this take gets a drain of its own.
    slotDrainScheduled_ = false;
    if (!slotFrame_) return std::nullopt;
    return Frame{std::exchange(slotFrame_, nullptr), slotTimestampMs_};
}

} // namespace qv::feed
