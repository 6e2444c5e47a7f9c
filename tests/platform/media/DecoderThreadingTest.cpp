#include "platform/media/DecoderThreading.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::media {
namespace {

using Mode = DecoderThreading::Mode;
constexpr double kInterval = 1.0 / 60;

// Feeds pictures at 60 fps whose cost is `cost` seconds; every `gapEvery`-th step skips
// `gapFrames` pictures (dropped before the decoder); returns how many pictures it took until
// the policy wanted a switch (or -1).
int picturesUntilSwitch(DecoderThreading& t, double cost, int count, int gapEvery = 0, int gapFrames = 0,
                        double* pts = nullptr) {
    double at = pts ? *pts : 0;
    for (int i = 0; i < count; ++i) {
        t.note(cost, at);
        at += kInterval * ((gapEvery > 0 && i % gapEvery == gapEvery - 1) ? 1 + gapFrames : 1);
        if (t.wanted()) {
            if (pts) *pts = at;
            return i + 1;
        }
    }
    if (pts) *pts = at;
    return -1;
}

// The decision, from decoding cost per picture against the stream's own frame interval.
TEST(DecoderThreadingTest, MoreThreadsOnlyWhenOneCannotKeepUp) {
    struct Case {
        std::string name;
        double cost;
        bool parallelParts;
        int cpus;
        int gapEvery, gapFrames;
        std::optional<Mode> wanted;
    };
    const std::vector<Case> cases = {
        {"keeps up: one thread", 0.010, false, 2, 0, 0, std::nullopt},
        {"just within the share", 0.0120, false, 2, 0, 0, std::nullopt},
        {"behind: frame threads", 0.025, false, 2, 0, 0, Mode::frames},
        {"behind, wavefront rows: slice threads", 0.025, true, 2, 0, 0, Mode::slices},
        {"behind on one CPU: nothing to switch to", 0.025, false, 1, 0, 0, std::nullopt},
        // Drops upstream leave gaps of 30 pictures after every 10: the pace is still 60 fps,
        // so a decoder that keeps up with 1/60 s stays as it is, and one that does not is behind.
        {"keeps up, gaps from drops ignored", 0.010, false, 2, 10, 30, std::nullopt},
        {"behind, gaps from drops ignored", 0.020, false, 2, 10, 30, Mode::frames},
        {"behind, frequent gaps ignored", 0.020, false, 2, 3, 20, Mode::frames},
    };
    for (const auto& c : cases) {
        DecoderThreading t({c.cpus, c.parallelParts, 0.75});
        const int n = picturesUntilSwitch(t, c.cost, 300, c.gapEvery, c.gapFrames);
        EXPECT_EQ(t.wanted(), c.wanted) << c.name;
        if (c.wanted) {
            EXPECT_LE(n, DecoderThreading::kMinPictures + 2) << c.name << ": decided within a few pictures";
            EXPECT_TRUE(t.catchingUp()) << c.name;
        } else {
            EXPECT_FALSE(t.catchingUp()) << c.name;
        }
        EXPECT_NEAR(t.frameInterval(), kInterval, 1e-9) << c.name;
        EXPECT_EQ(t.mode(), Mode::single) << c.name << ": nothing changes before the decoder reopens";
    }
}

TEST(DecoderThreadingTest, SliceThreadsThatDoNotKeepUpGiveWayToFrameThreads) {
    DecoderThreading t({2, true, 0.75});
    double pts = 0;
    ASSERT_GT(picturesUntilSwitch(t, 0.025, 100, 0, 0, &pts), 0);
    ASSERT_EQ(t.wanted(), Mode::slices);
    t.switched();
    EXPECT_EQ(t.mode(), Mode::slices);
    EXPECT_TRUE(t.catchingUp()) << "just switched: the backlog is still being worked off";
    // Slice threads take 14 ms of wall time a picture: still more than 3/4 of 16.7 ms.
    ASSERT_GT(picturesUntilSwitch(t, 0.014, 100, 0, 0, &pts), 0);
    EXPECT_EQ(t.wanted(), Mode::frames);
    t.switched();
    EXPECT_EQ(t.mode(), Mode::frames);
    // Frame threads stay while the stream's pace holds; the catching up ends after a while.
    EXPECT_EQ(picturesUntilSwitch(t, 0.001, 300, 0, 0, &pts), -1);
    EXPECT_FALSE(t.catchingUp());
}

// Frame threads as many as one thread's cost asks for (each one adds a picture of delay),
// one more while calls still wait for a free thread most of the interval, never above the CPUs.
TEST(DecoderThreadingTest, FrameThreadsAsManyAsTheCostNeeds) {
    struct Case {
        double cost;
        int cpus, threads;
    };
    for (const auto& c : std::vector<Case>{{0.025, 8, 3}, {0.025, 2, 2}, {0.014, 8, 3}, {0.060, 8, 6}, {0.060, 3, 3}}) {
        DecoderThreading t({c.cpus, false, 0.75});
        double pts = 0;
        ASSERT_GT(picturesUntilSwitch(t, c.cost, 100, 0, 0, &pts), 0);
        t.switched();
        EXPECT_EQ(t.mode(), Mode::frames);
        EXPECT_EQ(t.threads(), c.threads) << "cost " << c.cost << " cpus " << c.cpus;
    }
    DecoderThreading t({4, false, 0.75});
    double pts = 0;
    ASSERT_GT(picturesUntilSwitch(t, 0.025, 100, 0, 0, &pts), 0);
    t.switched();
    ASSERT_EQ(t.threads(), 3);
    EXPECT_EQ(picturesUntilSwitch(t, 0.010, 100, 0, 0, &pts), -1) << "calls wait little: enough threads";
    ASSERT_GT(picturesUntilSwitch(t, 0.016, 100, 0, 0, &pts), 0) << "calls wait nearly the interval";
    EXPECT_EQ(t.wanted(), Mode::frames);
    EXPECT_TRUE(t.catchingUp());
    t.switched();
    EXPECT_EQ(t.threads(), 4);
    EXPECT_EQ(picturesUntilSwitch(t, 0.016, 200, 0, 0, &pts), -1) << "no more CPUs";
}

TEST(DecoderThreadingTest, BackToOneThreadWhenThePaceLeavesPlentyOfRoom) {
    // Frame threads: one thread's last cost (25 ms) against a stream that slows to 10 fps.
    DecoderThreading frames({2, false, 0.75});
    double pts = 0;
    ASSERT_GT(picturesUntilSwitch(frames, 0.025, 100, 0, 0, &pts), 0);
    frames.switched();
    for (int i = 0; i < 60 && !frames.wanted(); ++i) {
        frames.note(0.0, pts);
        pts += 0.1;
    }
    EXPECT_EQ(frames.wanted(), Mode::single);
    frames.switched();
    EXPECT_EQ(frames.mode(), Mode::single);
    EXPECT_FALSE(frames.catchingUp());

    // Slice threads: a quiet spell of 3 ms pictures at 60 fps, judged over 60 pictures.
    DecoderThreading slices({2, true, 0.75});
    pts = 0;
    ASSERT_GT(picturesUntilSwitch(slices, 0.025, 100, 0, 0, &pts), 0);
    slices.switched();
    const int n = picturesUntilSwitch(slices, 0.003, 200, 0, 0, &pts);
    EXPECT_EQ(n, DecoderThreading::kMinPicturesToSlowDown);
    EXPECT_EQ(slices.wanted(), Mode::single);
}

// A pause (a step of a second or more) is no pace; pictures without time stamps tell none.
TEST(DecoderThreadingTest, NoPaceNoDecision) {
    DecoderThreading paused({2, false, 0.75});
    for (int i = 0; i < 100; ++i)
        paused.note(0.5, i * 2.0);
    EXPECT_FALSE(paused.wanted());
    EXPECT_EQ(paused.frameInterval(), 0);
    DecoderThreading untimed({2, false, 0.75});
    for (int i = 0; i < 100; ++i)
        untimed.note(0.5, std::nullopt);
    EXPECT_FALSE(untimed.wanted());
}

} // namespace
} // namespace qv::media
