#include "app/ui/model/CropSendThrottle.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv::ui {
namespace {

using namespace std::chrono_literals;
using Decision = CropSendThrottle::Decision;

struct EditCase {
    const char* label;
    std::chrono::microseconds sinceLastSend; // negative: nothing was ever sent
    bool force;
    Decision expected;
};

class CropSendThrottleEditTest : public ::testing::TestWithParam<EditCase> {};

TEST_P(CropSendThrottleEditTest, SendsAtOnceOnlyWhenTheLastSendIsOldEnoughOrForced) {
    const auto& c = GetParam();
    const auto t0 = std::chrono::steady_clock::now();
    CropSendThrottle throttle;
    if (c.sinceLastSend >= 0us) throttle.sent(t0);
    const auto at = t0 + (c.sinceLastSend >= 0us ? c.sinceLastSend : 0us);
    EXPECT_EQ(throttle.edit(at, c.force), c.expected) << c.label;
    if (c.expected == Decision::sendNow) {
        EXPECT_EQ(throttle.lastSent(), at);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CropSendThrottleEditTest,
    ::testing::Values(EditCase{"first edit ever", -1us, false, Decision::sendNow},
                      EditCase{"right after a send", 1000us, false, Decision::sendLater},
                      EditCase{"exactly 1/30 s after", 33333us, false, Decision::sendLater},
                      EditCase{"just over 1/30 s after", 33334us, false, Decision::sendNow},
                      EditCase{"forced right after a send", 1000us, true, Decision::sendNow},
                      EditCase{"forced at the same instant", 0us, true, Decision::sendNow}));

// A one-second drag at a given event rate, with the trailing sends of a real owner run when
// due: at most 31 crops leave, and the last one carries the final crop.
class CropSendThrottleDragTest : public ::testing::TestWithParam<int> {};

TEST_P(CropSendThrottleDragTest, AOneSecondDragSendsAtMostThirtyOneAndTheFinalCrop) {
    const int eventsPerSecond = GetParam();
    const auto t0 = std::chrono::steady_clock::now();
    CropSendThrottle throttle;
    std::vector<int> sentValues; // the value edited last when each send left
    bool trailing = false;
    auto trailingAt = t0;
    int value = 0;
    for (int i = 0; i <= eventsPerSecond; ++i) {
        const auto now = t0 + std::chrono::microseconds(int64_t(i) * 1000000 / eventsPerSecond);
        if (trailing && trailingAt <= now) { // the waiting send fires before this event
            throttle.sent(trailingAt);
            sentValues.push_back(value);
            trailing = false;
        }
        value = i;
        const bool last = i == eventsPerSecond; // the drag ends: forced
        trailing = false; // a new edit replaces the waiting send
        if (throttle.edit(now, last) == Decision::sendNow) {
            sentValues.push_back(value);
        } else {
            trailing = true;
            trailingAt = now + CropSendThrottle::kInterval;
        }
    }
    EXPECT_FALSE(trailing);
    EXPECT_LE(sentValues.size(), 31u);
    EXPECT_GE(sentValues.size(), 15u); // the picture keeps following the drag
    ASSERT_FALSE(sentValues.empty());
    EXPECT_EQ(sentValues.back(), eventsPerSecond);
}

INSTANTIATE_TEST_SUITE_P(EventRates, CropSendThrottleDragTest, ::testing::Values(30, 60, 120, 144, 240, 1000));

} // namespace
} // namespace qv::ui
