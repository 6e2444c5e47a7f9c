/*
 * Checks the fixed table of stream formats and the helpers that turn a client's request into
 * something the table offers. A format is a size with its list of frame rates; a requested index
 * is clamped into the table, and a requested duration is snapped to the nearest one the chosen
 * format supports. Unusable requests are not errors: they end in a default, which is 30 fps for
 * the formats in the table.
 */
#include "extension/QVStreamFormat.h"

#include <gtest/gtest.h>

namespace qv::ext {
namespace {

using media::CMTime;

TEST(QVStreamFormat, TheTableAndItsDefaultRates) {
    const std::vector<QVStreamFormat> expected{
        {1920, 1080, {30, 50, 60}}, {3840, 2160, {30, 50, 60}}, {1280, 720, {30, 50, 60}}};
    EXPECT_EQ(streamFormatTable(), expected);
    for (const auto& f : streamFormatTable())
        EXPECT_EQ(defaultFrameRate(f), 30);
    // The default is 30 if the format lists it, wherever it stands, and also if the list is empty.
    // Without 30 the example gives 24, the lowest rate and not the first.
    EXPECT_EQ(defaultFrameRate({1, 1, {}}), 30);
    EXPECT_EQ(defaultFrameRate({1, 1, {60, 24, 50}}), 24);
    EXPECT_EQ(defaultFrameRate({1, 1, {60, 30}}), 30);
}

TEST(QVStreamFormat, SnappingPicksTheNearestDurationInSeconds) {
    struct Case {
        std::optional<CMTime> requested;
        long long index;
        CMTime expected;
    };
    // Distance is measured in seconds, not in frames per second. 1/55 s is 18.18 ms, which is 1.82
    // from 1/50 and 1.52 from 1/60, so it becomes 1/60, although as a rate 55 lies halfway.
    // Durations beyond either end take the nearest end, and missing, invalid, zero or negative
    // ones take 1/30. Indices outside the table are accepted as well.
    const Case cases[] = {
        {CMTime::make(1, 25), 0, CMTime::make(1, 30)},  {CMTime::make(1, 45), 0, CMTime::make(1, 50)},
        {CMTime::make(1, 55), 0, CMTime::make(1, 60)},  {CMTime::make(1, 120), 0, CMTime::make(1, 60)},
        {CMTime::make(1, 30), 1, CMTime::make(1, 30)},  {CMTime::make(1, 60), 2, CMTime::make(1, 60)},
        {CMTime::make(1, 1), 0, CMTime::make(1, 30)},   {CMTime::make(1000, 60000), 0, CMTime::make(1, 60)},
        {std::nullopt, 0, CMTime::make(1, 30)},         {CMTime::invalid(), 1, CMTime::make(1, 30)},
        {CMTime::zero(), 0, CMTime::make(1, 30)},       {CMTime::make(-1, 60), 0, CMTime::make(1, 30)},
        {CMTime::make(1, 60), -4, CMTime::make(1, 60)}, {CMTime::make(1, 50), 99, CMTime::make(1, 50)},
    };
    for (const Case& c : cases) {
        const CMTime got = snapFrameDuration(c.requested, c.index);
        // Compared as times, so equal durations written with different timescales, such as
        // 1000/60000 and 1/60, would count as the same.
        EXPECT_EQ(CMTime::compare(got, c.expected), 0)
            << (c.requested
                    ? std::to_string(c.requested->value()) + "/" + std::to_string(c.requested->timescale())
                    : std::string("none"))
            << " at " << c.index << " gave " << got.value() << "/" << got.timescale();
    }
}

TEST(QVStreamFormat, IndicesAreClampedIntoTheTable) {
    EXPECT_EQ(clampFormatIndex(-5), 0);
    EXPECT_EQ(clampFormatIndex(0), 0);
    EXPECT_EQ(clampFormatIndex(2), 2);
    // The table has three formats, so 2 is its last index.
    EXPECT_EQ(clampFormatIndex(9), 2);
}

} // namespace
} // namespace qv::ext
