/*
 * Measures a frame rate from the arrival times of the latest frames. tick appends a time and drops
 * the oldest beyond the window, and fps divides the intervals by the time they span.
 */
#include "app/video/FPSCounter.h"

#include <chrono>

namespace qv::video {

namespace {
double uptimeSeconds() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    return double(ns.count()) / 1e9;
}
} // namespace

FPSCounter::FPSCounter(Clock clock) : clock_(clock ? std::move(clock) : Clock(uptimeSeconds)) {
    // One extra slot, because tick appends before it trims.
    timestamps_.reserve(windowSize + 1);
}

void FPSCounter::tick() {
    const double now = clock_();
    std::lock_guard lock(lock_);
    timestamps_.push_back(now);
    if (timestamps_.size() > size_t(windowSize))
        timestamps_.erase(timestamps_.begin(), timestamps_.end() - windowSize);
}

double FPSCounter::fps() const {
    std::lock_guard lock(lock_);
    if (timestamps_.size() < 2) return 0;
    const double now = clock_();
    if (now - timestamps_.back() > kStallSeconds) return 0;
    const double span = timestamps_.back() - timestamps_.front();
    // Thirty frames enclose 29 intervals: spaced 0.04 s apart they span 1.16 s, which gives 25.
    if (span > 0) return double(timestamps_.size() - 1) / span;
    return 0;
}

void FPSCounter::reset() {
    std::lock_guard lock(lock_);
    timestamps_.clear();
}

} // namespace qv::video
