#pragma once

#include "platform/dispatch/Mutex.h"
#include "platform/dispatch/TimeSource.h"

#include <memory>
#include <vector>

namespace qv::video {

// Frame rate of one phone's decoded video over a sliding window of the last 30 frames.
// tick() runs on the decoder's output path, fps() and reset() on the main thread; all three
// take the lock for a few arithmetic steps.
class FPSCounter {
public:
    static constexpr int windowSize = 30;
    // A stream whose newest frame is older than this reads as 0 fps.
    static constexpr double kStallSeconds = 1.5;

    // `time`: the clock frames are timed on; the system's when null.
    explicit FPSCounter(std::shared_ptr<dispatch::TimeSource> time = nullptr);

    // Records one frame now.
    void tick();
    // Frames per second over the window; 0 with fewer than 2 frames, after a stall, or when
    // all frames share one arrival time.
    double fps() const;
    // Forgets all frames.
    void reset();

private:
    double now() const; // seconds on time_

    const std::shared_ptr<dispatch::TimeSource> time_;
    mutable dispatch::Mutex lock_;
    std::vector<double> timestamps_ GUARDED_BY(lock_); // oldest first
};

} // namespace qv::video
