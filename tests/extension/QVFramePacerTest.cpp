/*
 * Drives a frame pacer with made-up nanosecond arrival times, so no test waits on a real clock.
 * The pacer is built from an output frame duration, and shouldEmit says for an arrival whether
 * that frame goes out, while the pacer keeps an estimate of the feed's own interval and the time
 * the next frame is due. The tests read that state directly to show which events may move it: a
 * steady feed settles the estimate, whereas a pause, a time that runs backwards or a change of
 * output rate must leave it as it was. Calls on one pacer depend on those before them, so the
 * order of feeds matters.
 */
#include "extension/QVFramePacer.h"

#include <gtest/gtest.h>

namespace qv::ext {
namespace {

// Ten seconds in nanoseconds. Times are unsigned, so the start has to be well above zero: the
// jitter below subtracts up to 2 ms from the very first frame, which would wrap around if the
// clock began at 0.
constexpr uint64_t kStart = 10'000'000'000ULL;

// Feeds `count` frames `gapNanos` apart from `from`; returns how many went out.
int feed(QVFramePacer& pacer, uint64_t& now, int count, uint64_t gapNanos) {
    int emitted = 0;
    for (int i = 0; i < count; ++i) {
        if (pacer.shouldEmit(now)) ++emitted;
        // On return the caller's clock stands one gap after the last frame fed, at the arrival of
        // the next one. A second call therefore carries on the same cadence, and a test that needs
        // the last arrival has to subtract a gap.
        now += gapNanos;
    }
    return emitted;
}

TEST(QVFramePacer, IntervalsFromDurations) {
    struct Case {
        media::CMTime duration;
        uint64_t nanos;
    };
    // Fractions are truncated, not rounded: 1/60 s is 16'666'666.67 ns and gives 16'666'666. An
    // invalid, zero or negative duration falls back to the 30 fps interval.
    for (const Case& c :
         {Case{media::CMTime::make(1, 30), 33'333'333}, Case{media::CMTime::make(1, 50), 20'000'000},
          Case{media::CMTime::make(1, 60), 16'666'666}, Case{media::CMTime::invalid(), 33'333'333},
          Case{media::CMTime::zero(), 33'333'333}, Case{media::CMTime::make(-1, 30), 33'333'333}})
        EXPECT_EQ(QVFramePacer::intervalNanosFor(c.duration), c.nanos)
            << c.duration.value() << "/" << c.duration.timescale();
}

TEST(QVFramePacer, SixtyIntoThirtyDropsEveryOtherFrameAfterFourGaps) {
    auto pacer = QVFramePacer::withFrameDuration(media::CMTime::make(1, 30));
    uint64_t now = kStart;
    // The first frame and the frames of the first three gaps go out: too little history.
    EXPECT_EQ(feed(pacer, now, 4, 16'666'667), 4);
    // 600 arrivals at 60 fps span about ten seconds, which at 30 fps out makes about 300 frames.
    // The tolerance leaves room for where the pattern of kept and dropped frames begins.
    const int emitted = feed(pacer, now, 600, 16'666'667);
    EXPECT_NEAR(emitted, 300, 3);
    EXPECT_NEAR(pacer.feedIntervalNanos, 16'666'667.0, 1.0);
}

TEST(QVFramePacer, AFeedNotFasterThanTheOutputLosesNothing) {
    struct Case {
        int outputRate;
        uint64_t gap;
        uint64_t jitter;
    };
    for (const Case& c : {Case{30, 33'333'333, 0}, Case{30, 33'333'333, 4'000'000},
                          Case{60, 33'333'333, 3'000'000}, Case{30, 40'000'000, 0}}) {
        auto pacer = QVFramePacer::withFrameDuration(media::CMTime::make(1, c.outputRate));
        uint64_t now = kStart;
        int emitted = 0;
        for (int i = 0; i < 300; ++i) {
            // The offsets repeat every six frames. With a jitter of 4 ms they are -2, +4, 0, +2, 0
            // and +4 ms, so a single gap can shrink from 33.3 to 27.3 ms while the average stays
            // at 33.3. Such a short gap must not cost a frame.
            const uint64_t jittered = now + ((i % 2) ? c.jitter : 0) - ((i % 3 == 0) ? c.jitter / 2 : 0);
            if (pacer.shouldEmit(jittered)) ++emitted;
            now += c.gap;
        }
        EXPECT_EQ(emitted, 300) << c.outputRate << " fps out, gap " << c.gap << " jitter " << c.jitter;
    }
}

TEST(QVFramePacer, APauseLeavesTheEstimateAndReanchorsTheDueTime) {
    auto pacer = QVFramePacer::withFrameDuration(media::CMTime::make(1, 30));
    uint64_t now = kStart;
    feed(pacer, now, 60, 16'666'667);
    const double estimate = pacer.feedIntervalNanos;
    const long samples = pacer.feedSamples;
    // The feed left the clock one gap past its last frame, so this steps back to the arrival the
    // pacer really saw; the pause is measured from there.
    const uint64_t last = now - 16'666'667;

    const uint64_t resumed = last + 500'000'000;
    EXPECT_TRUE(pacer.shouldEmit(resumed));
    EXPECT_EQ(pacer.feedIntervalNanos, estimate);
    EXPECT_EQ(pacer.feedSamples, samples);
    EXPECT_EQ(pacer.nextDue, resumed + pacer.intervalNanos); // re-anchored at the arrival
    // The next fast frame is early by more than half a feed interval: dropped.
    EXPECT_FALSE(pacer.shouldEmit(resumed + 16'666'667));
    // Due time is 33'333'333 ns after the resumed frame. The frame at 16'666'667 is early by about
    // 16.7 ms, far more than half a feed interval (8.3 ms), and this one at 33'333'334 is 1 ns
    // late, so it goes out.
    EXPECT_TRUE(pacer.shouldEmit(resumed + 2 * 16'666'667));
}

TEST(QVFramePacer, OutOfOrderTimesLeaveTheEstimateAlone) {
    auto pacer = QVFramePacer::withFrameDuration(media::CMTime::make(1, 30));
    uint64_t now = kStart;
    feed(pacer, now, 10, 16'666'667);
    const double estimate = pacer.feedIntervalNanos;
    // The last frame fed lies one gap before the clock, so this arrival is about 83 ms older than
    // it. Whether it goes out is left open; the estimate must not take in a backward step.
    pacer.shouldEmit(now - 100'000'000);
    EXPECT_EQ(pacer.feedIntervalNanos, estimate);
}

TEST(QVFramePacer, RetimingLetsTheNextFrameOutAndKeepsTheEstimate) {
    auto pacer = QVFramePacer::withFrameDuration(media::CMTime::make(1, 30));
    uint64_t now = kStart;
    feed(pacer, now, 20, 16'666'667);
    // Find a frame that would be dropped, then re-time just before it.
    QVFramePacer probe = pacer;
    // The question is put to a copy because asking changes the pacer's state. If the copy would
    // emit, the real pacer takes that frame and the clock moves on, so that the following frame is
    // the one to be dropped and its emission after the re-timing proves something.
    if (probe.shouldEmit(now)) {
        pacer.shouldEmit(now);
        now += 16'666'667;
    }
    const double estimate = pacer.feedIntervalNanos;
    pacer.retime(media::CMTime::make(1, 60));
    // A re-timed pacer counts as not started, which lets the next arrival out whatever the old due
    // time was. The feed estimate survives, so the pacer need not learn the feed's rate again.
    EXPECT_FALSE(pacer.started);
    EXPECT_EQ(pacer.intervalNanos, 16'666'666u);
    EXPECT_TRUE(pacer.shouldEmit(now));
    EXPECT_NEAR(pacer.feedIntervalNanos, estimate, 1.0);
    // At 60 fps out a 60 fps feed is not faster than 0.9 x the interval: nothing is dropped.
    now += 16'666'667;
    EXPECT_EQ(feed(pacer, now, 120, 16'666'667), 120);
}

} // namespace
} // namespace qv::ext
