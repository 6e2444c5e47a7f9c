/*
 * Derives a frame rate from arrival times: tick appends one and trims the oldest, fps divides the
 * intervals by the time they span.
 */
#include "app/video/FPSCounter.h"

#include <chrono>

namespace qv::video {

FPSCounter::FPSCounter(std::shared_ptr<dispatch::TimeSource> time)
    : time_(dispatch::TimeSource::orSystem(std::move(time))) {
    // One extra slot, because tick appends before it trims.
    timestamps_.reserve(windowSize + 1);
}

double FPSCounter::now() const {
    return std::chrono::duration<double>(time_->now().time_since_epoch()).count();
}

void FPSCounter::tick() {
    const double now = this->now();
    dispatch::MutexLocker lock(lock_);
    timestamps_.push_back(now);
    if (timestamps_.size() > size_t(windowSize))
        timestamps_.erase(timestamps_.begin(), timestamps_.end() - windowSize);
}

double FPSCounter::fps() const {
    dispatch::MutexLocker lock(lock_);
    if (timestamps_.size() < 2) return 0;
    const double now = this->now();
    if (now - timestamps_.back() > kStallSeconds) return 0;
    const double span = timestamps_.back() - timestamps_.front();
    // Intervals are counted, not frames: 30 timestamps spanning 1.45 s hold 29 intervals, which
    // gives 20 fps.
    if (span > 0) return double(timestamps_.size() - 1) / span;
    return 0;
}

void FPSCounter::reset() {
    dispatch::MutexLocker lock(lock_);
    timestamps_.clear();
}

} // namespace qv::video
