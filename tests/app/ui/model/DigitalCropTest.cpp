/*
 * Exercises the arithmetic of a square crop held as a zoom and a centre in fractions of the frame.
 * The visible square has side 1/zoom, so its centre must stay between 0.5/zoom and 1 - 0.5/zoom to
 * keep the square inside the frame. Tables cover clamping, mapping a click to the full frame and
 * panning; single tests cover equality and zooming around an anchor, where the same clamping
 * decides the result near an edge.
 */
#include "app/ui/model/DigitalCrop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using qv::ui::DigitalCrop;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct ClampCase {
    const char* label;
    DigitalCrop input;
    DigitalCrop expected;
};

class DigitalCropClampTest : public ::testing::TestWithParam<ClampCase> {};

TEST_P(DigitalCropClampTest, Clamps) {
    const ClampCase& c = GetParam();
    const DigitalCrop got = c.input.clamped();
    // A NaN that survived clamping would fail here, because EXPECT_DOUBLE_EQ never treats NaN as
    // equal to anything.
    EXPECT_DOUBLE_EQ(got.zoom, c.expected.zoom) << c.label;
    EXPECT_DOUBLE_EQ(got.cx, c.expected.cx) << c.label;
    EXPECT_DOUBLE_EQ(got.cy, c.expected.cy) << c.label;
}

// The centre range follows from the limited zoom, not the given one: zoom 0.2 becomes 1, which
// leaves 0.5 as the only centre. At zoom 2 the half side is 0.25, so a centre of 0 moves to 0.25.
// NaN is replaced field by field, so a valid cy of 0.3 survives beside a NaN cx.
INSTANTIATE_TEST_SUITE_P(
    Table, DigitalCropClampTest,
    ::testing::Values(ClampCase{"valid crop unchanged", {2, 0.3, 0.7}, {2, 0.3, 0.7}},
                      ClampCase{"zoom above 4", {10, 0.5, 0.5}, {4, 0.5, 0.5}},
                      ClampCase{"zoom below 1 recentres", {0.2, 0.1, 0.9}, {1, 0.5, 0.5}},
                      ClampCase{"centre at left edge at zoom 2", {2, 0, 0.5}, {2, 0.25, 0.5}},
                      ClampCase{"centre beyond bottom-right at zoom 4", {4, 1.5, 2}, {4, 0.875, 0.875}},
                      ClampCase{"zoom 1 forces the centre", {1, 0.9, 0.1}, {1, 0.5, 0.5}},
                      ClampCase{"infinite zoom", {kInf, 0.5, 0.5}, {4, 0.5, 0.5}},
                      ClampCase{"not-a-number fields fall back", {kNaN, kNaN, kNaN}, {1, 0.5, 0.5}},
                      ClampCase{"not-a-number centre at zoom 2", {2, kNaN, 0.3}, {2, 0.5, 0.3}}));

TEST(DigitalCropTest, IdentityIsZoomOneAtCentreAndNotZoomed) {
    EXPECT_EQ(DigitalCrop::identity(), (DigitalCrop{1, 0.5, 0.5}));
    EXPECT_FALSE(DigitalCrop::identity().isZoomed());
    // A zoom this close to 1 still counts as unzoomed; the threshold lies between this value and
    // the next one.
    EXPECT_FALSE((DigitalCrop{1.0005, 0.5, 0.5}).isZoomed());
    EXPECT_TRUE((DigitalCrop{1.0006, 0.5, 0.5}).isZoomed());
}

TEST(DigitalCropTest, EqualityComparesEveryField) {
    EXPECT_EQ((DigitalCrop{2, 0.4, 0.6}), (DigitalCrop{2, 0.4, 0.6}));
    EXPECT_NE((DigitalCrop{2, 0.4, 0.6}), (DigitalCrop{2.1, 0.4, 0.6}));
    EXPECT_NE((DigitalCrop{2, 0.4, 0.6}), (DigitalCrop{2, 0.41, 0.6}));
    EXPECT_NE((DigitalCrop{2, 0.4, 0.6}), (DigitalCrop{2, 0.4, 0.61}));
}

TEST(DigitalCropTest, ZoomingAroundTopLeftCornerKeepsThatCornerFixed) {
    const DigitalCrop got = DigitalCrop::identity().zoomedAround(1.1, 0, 0);
    EXPECT_DOUBLE_EQ(got.zoom, 1.1);
    EXPECT_NEAR(got.cx, 0.5 / 1.1, 1e-12);
    EXPECT_NEAR(got.cy, 0.5 / 1.1, 1e-12);
    // The visible square's top-left corner is still the frame's.
    EXPECT_NEAR(got.cx - 0.5 / got.zoom, 0.0, 1e-12);
}

// Across, the frame point under the anchor is 0.4 + 0.3/2 = 0.55, so the new centre must be 0.55 -
// 0.3/2.5 = 0.43. That is within the 0.2 to 0.8 allowed at zoom 2.5, so clamping does not disturb
// the anchor.
TEST(DigitalCropTest, ZoomingAroundAnyAnchorKeepsTheFramePointUnderIt) {
    const DigitalCrop start{2, 0.4, 0.55};
    const double ax = 0.8, ay = 0.3;
    const DigitalCrop got = start.zoomedAround(2.5, ax, ay);
    auto framePoint = [](const DigitalCrop& c, double a, double centre) {
        return centre + (a - 0.5) / c.zoom;
    };
    EXPECT_NEAR(framePoint(got, ax, got.cx), framePoint(start, ax, start.cx), 1e-12);
    EXPECT_NEAR(framePoint(got, ay, got.cy), framePoint(start, ay, start.cy), 1e-12);
}

// The first argument is the target zoom, not a factor. When it is limited back to the current
// zoom, the centre must not move either, wherever the anchor lies.
TEST(DigitalCropTest, ZoomingPastTheLimitsChangesNothing) {
    const DigitalCrop atMax{4, 0.3, 0.6};
    EXPECT_EQ(atMax.zoomedAround(4.1, 0.9, 0.1), atMax);
    EXPECT_EQ(DigitalCrop::identity().zoomedAround(0.9, 0.2, 0.2), DigitalCrop::identity());
}

// Holding the anchor would need cx = 0.25 - 0.5/1.5, about -0.083. Clamping lifts it to about
// 0.333, so at an edge staying inside the frame wins over keeping the anchor fixed.
TEST(DigitalCropTest, ZoomingOutNearAnEdgeStaysInsideTheFrame) {
    const DigitalCrop got = DigitalCrop{4, 0.125, 0.875}.zoomedAround(1.5, 1, 0);
    EXPECT_EQ(got, got.clamped());
    EXPECT_DOUBLE_EQ(got.zoom, 1.5);
}

} // namespace

namespace {

struct FramePointCase {
    const char* label;
    DigitalCrop crop;
    qv::ui::NormalPoint clicked; // within the displayed picture
    qv::ui::NormalPoint expected; // on the full frame
};

class DigitalCropFramePointTest : public ::testing::TestWithParam<FramePointCase> {};

TEST_P(DigitalCropFramePointTest, MapsThroughTheVisibleSquare) {
    const auto& c = GetParam();
    const auto got = c.crop.framePoint(c.clicked);
    EXPECT_NEAR(got.x, c.expected.x, 1e-12) << c.label;
    EXPECT_NEAR(got.y, c.expected.y, 1e-12) << c.label;
}

// A click maps to centre + (click - 0.5)/zoom: at zoom 2 the top-left click gives 0.5 - 0.5/2 =
// 0.25. The result is held to 0..1, so 1.5 at zoom 1 ends at 1.
INSTANTIATE_TEST_SUITE_P(
    Table, DigitalCropFramePointTest,
    ::testing::Values(FramePointCase{"zoom 2, centre click", {2, 0.5, 0.5}, {0.5, 0.5}, {0.5, 0.5}},
                      FramePointCase{"zoom 2, top-left click", {2, 0.5, 0.5}, {0, 0}, {0.25, 0.25}},
                      FramePointCase{"identity, 3/4 across, 1/4 down", {1, 0.5, 0.5}, {0.75, 0.25}, {0.75, 0.25}},
                      FramePointCase{"zoom 4 at the bottom-right", {4, 0.875, 0.875}, {1, 1}, {1, 1}},
                      FramePointCase{"a point beyond the picture is held in the frame", {1, 0.5, 0.5}, {1.5, -0.2},
                                     {1, 0}},
                      FramePointCase{"an unclamped crop is clamped first", {2, 0, 0.5}, {0, 0.5}, {0, 0.5}}));

struct PanCase {
    const char* label;
    DigitalCrop start;
    double dx, dy; // picture widths and heights, y downwards
    DigitalCrop expected;
};

class DigitalCropPanTest : public ::testing::TestWithParam<PanCase> {};

TEST_P(DigitalCropPanTest, MovesTheSquareAgainstTheDrag) {
    const auto& c = GetParam();
    const DigitalCrop got = c.start.panned(c.dx, c.dy);
    EXPECT_DOUBLE_EQ(got.zoom, c.expected.zoom) << c.label;
    EXPECT_NEAR(got.cx, c.expected.cx, 1e-12) << c.label;
    EXPECT_NEAR(got.cy, c.expected.cy, 1e-12) << c.label;
}

// A drag moves the centre the opposite way by drag/zoom: 0.25 right at zoom 2 gives 0.5 - 0.125 =
// 0.375. A full width would give 0, which clamping raises to 0.25.
INSTANTIATE_TEST_SUITE_P(
    Table, DigitalCropPanTest,
    ::testing::Values(PanCase{"a full width right at zoom 2 is clamped", {2, 0.5, 0.5}, 1, 0, {2, 0.25, 0.5}},
                      PanCase{"a quarter right at zoom 2", {2, 0.5, 0.5}, 0.25, 0, {2, 0.375, 0.5}},
                      PanCase{"a quarter down shows what lies above", {2, 0.5, 0.5}, 0, 0.25, {2, 0.5, 0.375}},
                      PanCase{"left and up at zoom 4", {4, 0.5, 0.5}, -0.4, -0.4, {4, 0.6, 0.6}},
                      PanCase{"zoom 1 cannot move", {1, 0.5, 0.5}, 0.3, 0.3, {1, 0.5, 0.5}}));

} // namespace
