#pragma once

#include "platform/media/CMTime.h"

#include <cstdint>

namespace qv::ext {

// Decides frame by frame whether a live frame goes out, so that a source stream never runs
// faster than its frame duration while a feed at or below the output rate loses nothing.
// Plain value owned by a device source and used only on its state queue.
struct QVFramePacer {
    uint64_t intervalNanos = 33'333'333; // output frame interval
    uint64_t nextDue = 0;                // uptime (ns) when the next frame is due
    bool started = false;                // a frame went out since the last (re)timing
    uint64_t lastArrival = 0;            // uptime of the previous live frame; 0 before the first
    double feedIntervalNanos = 0.0;      // smoothed gap between live frames
    long feedSamples = 0;                // gaps that went into feedIntervalNanos

    // A pacer for this output frame duration, not started, without feed history.
    static QVFramePacer withFrameDuration(const media::CMTime& duration);

    // The duration in whole nanoseconds (truncated); 33 333 333 for an invalid or
    // non-positive duration.
    static uint64_t intervalNanosFor(const media::CMTime& duration);

    // New output duration: the next frame goes out whatever came before; the feed estimate
    // is kept.
    void retime(const media::CMTime& duration);

    // Whether the live frame arriving at `now` (uptime ns) goes out. Gaps under 200 ms feed
    // the estimate (the first sets it, the next seven average in, then each moves it by an
    // eighth). Until four gaps are known, or while the feed is no faster than 0.9 x the
    // output interval, every frame goes out. A faster feed drops frames that are more than
    // half a feed interval early; one that goes out advances the due time by one interval,
    // re-anchored at `now` when it lagged more than one interval behind.
    bool shouldEmit(uint64_t now);
};

} // namespace qv::ext
