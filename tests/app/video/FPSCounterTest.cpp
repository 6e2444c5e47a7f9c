#include "app/video/FPSCounter.h"
#include "tests/support/ManualTimeSource.h"

#include <gtest/gtest.h>

#include <thread>

namespace qv::video {
namespace {

// A clock the test moves: `now` seconds from its start, carried forward by add() and to().
struct FakeClock {
    std::shared_ptr<test::ManualTimeSource> time = std::make_shared<test::ManualTimeSource>();
    double now = 0;
    void add(double seconds) { to(now + seconds); }
    void to(double seconds) {
        const auto step = std::chrono::duration<double>(seconds) - std::chrono::duration<double>(now);
        time->advance(std::chrono::duration_cast<dispatch::Duration>(step));
        now = seconds;
    }
};

TEST(FPSCounterTest, RateOverTheWindow) {
    FakeClock c;
    FPSCounter f(c.time);
    EXPECT_EQ(f.fps(), 0);
    f.tick();
    EXPECT_EQ(f.fps(), 0); // a single frame
    c.add(0.040);
    f.tick();
    EXPECT_NEAR(f.fps(), 25, 1e-6);

    f.reset();
    EXPECT_EQ(f.fps(), 0);
    // 30 frames over 0.967 s, then a 31st 1 ms later: the oldest falls out of the window.
    const double start = c.now;
    for (int i = 0; i < 30; ++i) {
        c.to(start + 0.967 * i / 29);
        f.tick();
    }
    EXPECT_NEAR(f.fps(), 29 / 0.967, 1e-6);
    c.add(0.001);
    f.tick();
    EXPECT_NEAR(f.fps(), 29 / (c.now - (start + 0.967 / 29)), 1e-6);
}

TEST(FPSCounterTest, StallAndEqualTimesGiveZero) {
    FakeClock c;
    FPSCounter f(c.time);
    for (int i = 0; i < 30; ++i) {
        c.add(1.0 / 30);
        f.tick();
    }
    c.add(1.49);
    EXPECT_GT(f.fps(), 29);
    c.add(0.02);
    EXPECT_EQ(f.fps(), 0);

    FPSCounter same(c.time);
    same.tick();
    same.tick();
    EXPECT_EQ(same.fps(), 0);
}

TEST(FPSCounterTest, RealClockAndConcurrentTicks) {
    FPSCounter f;
    std::thread t([&] {
        for (int i = 0; i < 1000; ++i)
            f.tick();
    });
    for (int i = 0; i < 1000; ++i)
        (void)f.fps();
    t.join();
    EXPECT_GT(f.fps(), 0);
}

} // namespace
} // namespace qv::video
