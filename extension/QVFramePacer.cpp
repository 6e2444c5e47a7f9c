/*
 * Paces frames by keeping a smoothed estimate of the feed interval and a due time for the next
 * output. Each arrival first updates the estimate, dropped frames included, and is then judged
 * against the due time.
 */
#include "extension/QVFramePacer.h"

#include <algorithm>

namespace qv::ext {

namespace {
constexpr uint64_t kDefaultIntervalNanos = 33'333'333;
constexpr uint64_t kLongestFeedGapNanos = 199'999'999;
constexpr long kSmoothingWindow = 8;
constexpr long kSamplesBeforeJudging = 4;
} // namespace

QVFramePacer QVFramePacer::withFrameDuration(const media::CMTime& duration) {
    QVFramePacer pacer;
    pacer.intervalNanos = intervalNanosFor(duration);
    return pacer;
}

uint64_t QVFramePacer::intervalNanosFor(const media::CMTime& duration) {
    if (!duration.isValid() || duration.value() <= 0) return kDefaultIntervalNanos;
    // value / timescale seconds in nanoseconds, truncated, without floating-point rounding.
    const __int128 nanos = static_cast<__int128>(duration.value()) * 1'000'000'000 / duration.timescale();
    if (nanos <= 0) return kDefaultIntervalNanos;
    if (nanos > static_cast<__int128>(UINT64_MAX)) return UINT64_MAX;
    return static_cast<uint64_t>(nanos);
}

void QVFramePacer::retime(const media::CMTime& duration) {
    intervalNanos = intervalNanosFor(duration);
    started = false;
}

bool QVFramePacer::shouldEmit(uint64_t now) {
    // Requiring now > lastArrival keeps the unsigned subtraction from wrapping.
    if (lastArrival != 0 && now > lastArrival && now - lastArrival <= kLongestFeedGapNanos) {
        const double gap = static_cast<double>(now - lastArrival);
        ++feedSamples;
        feedIntervalNanos +=
            (gap - feedIntervalNanos) / static_cast<double>(std::min(feedSamples, kSmoothingWindow));
    }
    lastArrival = now;

    if (!started) {
        started = true;
        nextDue = now + intervalNanos;
        return true;
    }
    if (feedSamples < kSamplesBeforeJudging ||
        feedIntervalNanos >= 0.9 * static_cast<double>(intervalNanos)) {
        nextDue = now + intervalNanos;
        return true;
    }
    const auto half = static_cast<uint64_t>(feedIntervalNanos * 0.5);
    // With a 60 fps feed and 30 fps output, half is about 8.3 ms: a frame 16.7 ms early is
    // dropped, the next goes out.
    if (now + half < nextDue) return false;
    // Stepping from the old due time keeps small timing errors from accumulating.
    nextDue = (nextDue + intervalNanos < now ? now : nextDue) + intervalNanos;
    return true;
}

} // namespace qv::ext
