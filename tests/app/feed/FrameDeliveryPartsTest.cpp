// The pieces of frame delivery that need no camera service: frame durations and the
// latest-frame slot.

#include "app/feed/FrameDuration.h"
#include "app/feed/LatestFrameSlot.h"
#include "platform/media/FourCC.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace qv::feed {
namespace {

struct DurationCase {
    std::optional<uint32_t> previous;
    uint32_t timestamp;
    media::CMTime expected;
};

TEST(FrameDurationTest, GapsOf5To200MsForwardAreTheDurationElseOneThirtieth) {
    const auto standard = media::CMTime::make(1, 30);
    const std::vector<DurationCase> cases{
        {1000, 1033, media::CMTime::make(33, 1000)},
        {1000, 1005, media::CMTime::make(5, 1000)},
        {1000, 1200, media::CMTime::make(200, 1000)},
        {1000, 1004, standard},
        {1000, 1201, standard},
        {1000, 990, standard},  // backwards
        {1000, 1000, standard}, // repeated
        {std::nullopt, 1000, standard},
        {0xFFFFFFF0u, 0x10, standard}, // wrapped around: not greater
    };
    for (const auto& c : cases) {
        const auto d = FrameDuration::between(c.previous, c.timestamp);
        EXPECT_EQ(d.value(), c.expected.value()) << c.timestamp;
        EXPECT_EQ(d.timescale(), c.expected.timescale()) << c.timestamp;
    }
}

std::shared_ptr<media::PixelBuffer> frame() {
    return media::PixelBuffer::create(16, 16, media::kPixelFormat420v).value();
}

TEST(LatestFrameSlotTest, ABurstYieldsOneDrainOfTheNewestFrame) {
    LatestFrameSlot slot;
    auto first = frame(), second = frame();
    EXPECT_TRUE(slot.put(first, 1));
    EXPECT_FALSE(slot.put(second, 2)); // a drain is already outstanding
    EXPECT_EQ(slot.supersededFrames(), 1);
    auto taken = slot.take();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->buffer, second);
    EXPECT_EQ(taken->timestampMs, 2u);
    EXPECT_EQ(first.use_count(), 1); // the replaced frame was let go
    EXPECT_FALSE(slot.take());
    // After a drain the next put asks for a new one; a drain of an empty slot clears the mark.
    EXPECT_TRUE(slot.put(frame(), 3));
    ASSERT_TRUE(slot.take());
    EXPECT_TRUE(slot.put(frame(), 4));
    EXPECT_EQ(slot.supersededFrames(), 1);
}

TEST(LatestFrameSlotTest, ConcurrentProducersNeverLoseTheLastFrameNorDoubleSchedule) {
    LatestFrameSlot slot;
    std::atomic<int> scheduled{0};
    std::atomic<int> outstanding{0};
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t)
        producers.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i)
                if (slot.put(frame(), uint32_t(t * 10000 + i))) {
                    ++scheduled;
                    EXPECT_EQ(outstanding.fetch_add(1), 0);
                    outstanding.fetch_sub(1);
                    auto taken = slot.take(); // the "drain"
                    EXPECT_TRUE(taken);
                }
        });
    for (auto& p : producers)
        p.join();
    auto rest = slot.take();
    const int64_t delivered = scheduled + (rest ? 1 : 0);
    EXPECT_EQ(delivered + slot.supersededFrames(), 8000);
}

} // namespace
} // namespace qv::feed
