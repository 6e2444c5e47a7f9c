// Where preview windows reopen: stored frames against screen sets, the launch check and
// the textual form shared with every other build.

#include "app/ui/model/PreviewWindowPlacement.h"
#include "platform/log/Logger.h"
#include "platform/log/MemorySink.h"
#include "platform/sys/UserDefaults.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <limits>

namespace qv::ui {
namespace {

namespace fs = std::filesystem;

// A screen with a 25-point panel along its top (the visible frame is the rest).
DisplayScreen screen(double x, double y, double w, double h) { return {{x, y, w, h}, {x, y, w, h - 25}}; }

// The size cap is three quarters of the full frame, here 1440 × 810. The visible height of 1055
// would give only 791, and the case at 810 would fail.
const DisplayScreens kFullHD{screen(0, 0, 1920, 1080)};
// Three quarters of this screen is 1080 × 675, so a frame 1300 wide is over the cap here but fits
// the 1440 allowed by a 1920-wide monitor.
const DisplayScreens kLaptop{screen(0, 0, 1440, 900)};
// A 1440 × 900 primary with a 1920 × 1080 screen to its right: the larger one sets the cap.
const DisplayScreens kLaptopAndMonitor{screen(0, 0, 1440, 900), screen(1440, 0, 1920, 1080)};
// Two screens of equal area: the first in the list is "largest".
const DisplayScreens kTwins{screen(0, 0, 1280, 800), screen(1280, 0, 1280, 800)};

struct RestoreCase {
    const char* name;
    const char* stored;
    DisplayScreens screens;
    // Whether the stored frame is expected back; when false, restoredFrame() must return nothing,
    // not a corrected frame.
    bool restored;
};

class RestoredFrameTest : public ::testing::TestWithParam<RestoreCase> {};

TEST_P(RestoredFrameTest, DecidesWhetherTheStoredFrameIsASensiblePlace) {
    const auto& c = GetParam();
    // The numbers are the minimum size, 760 × 370, and the default size, 960 × 640. The default
    // also acts as a floor for the cap: three quarters of 1280 × 800 is 960 × 600, yet a height of
    // 640 is still allowed.
    auto r = PreviewWindowPlacement::restoredFrame(c.stored, c.screens, 760, 370, 960, 640);
    EXPECT_EQ(r.has_value(), c.restored) << c.stored;
    // Tests r as well, so that a frame wrongly refused fails the check above without an empty
    // result being read here.
    if (r && c.restored) {
        // A restored frame comes back exactly as stored; it is neither moved nor shrunk to fit.
        EXPECT_EQ(*r, PreviewWindowPlacement::parse(c.stored));
    }
}

// Three limits meet in these cases. The cap follows the largest screen, but never passes 1440 ×
// 960 however large that is: 3840 × 2160 would otherwise give 2880 × 1620. Half a point of
// tolerance is added, so 1440.5 passes and 1441 does not. The frame must also overlap a visible
// area: one starting at x = 1920 only touches the edge of a 1920-wide screen and is refused, while
// one from -400 to 560 is accepted.
INSTANTIATE_TEST_SUITE_P(
    StoredStringsAndScreens, RestoredFrameTest,
    ::testing::Values(
        RestoreCase{"OnScreen1200x700On1080p", "{{100, 200}, {1200, 700}}", kFullHD, true},
        RestoreCase{"Wider1300On1440x900IsOverTheCap", "{{100, 100}, {1300, 700}}", kLaptop, false},
        RestoreCase{"Wider1300AllowedWhenAMonitorIsLarger", "{{100, 100}, {1300, 700}}", kLaptopAndMonitor, true},
        RestoreCase{"WiderThan1440Point5NeverRestored", "{{0, 0}, {1441, 700}}", kLaptopAndMonitor, false},
        RestoreCase{"ExactlyTheCapWithTolerance", "{{0, 0}, {1440.5, 900}}", {screen(0, 0, 3840, 2160)}, true},
        RestoreCase{"TallerThan960Point5", "{{0, 0}, {1000, 961}}", {screen(0, 0, 3840, 2160)}, false},
        RestoreCase{"OnADisconnectedDisplay", "{{2500, 100}, {960, 640}}", kFullHD, false},
        RestoreCase{"OnTheSecondScreen", "{{2000, 100}, {960, 640}}", kLaptopAndMonitor, true},
        RestoreCase{"OnlyTouchingTheVisibleEdge", "{{1920, 0}, {960, 640}}", kFullHD, false},
        RestoreCase{"BelowTheMinimum", "{{0, 0}, {700, 640}}", kFullHD, false},
        RestoreCase{"NotARectangle", "hello", kFullHD, false},
        RestoreCase{"Empty", "", kFullHD, false},
        RestoreCase{"Overflowing", "{{0, 0}, {1e999, 640}}", kFullHD, false},
        RestoreCase{"NoScreens", "{{100, 200}, {960, 640}}", DisplayScreens{}, false},
        // Twins of 1280 × 800 cap at 960 × 640 (the defaults): the first one's, no other.
        RestoreCase{"TwinsCapFromTheFirst", "{{10, 10}, {961, 640}}", kTwins, false},
        RestoreCase{"AtTheCapOfThreeQuartersOf1080p", "{{0, 0}, {1440, 810}}", kFullHD, true},
        RestoreCase{"OverTheCapOfThreeQuartersOf1080p", "{{0, 0}, {1400, 811}}", kFullHD, false},
        RestoreCase{"NoSpacesAsAnotherWriterMightWrite", "{{100,200},{960,640}}", kFullHD, true},
        RestoreCase{"NegativeOriginLeftOfThePrimary", "{{-400, 100}, {960, 640}}", kFullHD, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PreviewWindowPlacementTest, TheTextualFormRoundTripsExactly) {
    // 0.1 and 0.2 have no exact binary value, so they come back equal only if format() writes
    // enough digits.
    for (const DisplayRect r : {DisplayRect{0, 0, 960, 640}, DisplayRect{-32.5, 1047.25, 1200, 700.5},
                                DisplayRect{0.1, 0.2, 760, 370}}) {
        const std::string text = PreviewWindowPlacement::format(r);
        EXPECT_EQ(PreviewWindowPlacement::parse(text), r) << text;
    }
    // Whole numbers are written without a decimal point, and one space follows each comma.
    EXPECT_EQ(PreviewWindowPlacement::format({480, 220, 960, 640}), "{{480, 220}, {960, 640}}");
    // A missing size reads as zero and is not a parse failure, so refusing such a frame is left to
    // the size checks.
    EXPECT_EQ(PreviewWindowPlacement::parse("{{1, 2}}"), (DisplayRect{1, 2, 0, 0}));
}

class PlacementDefaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.ok());
        defaults_ = *sys::UserDefaults::openIn(dir_, "com.lantrel.QuorviMac");
    }

    qv::test::TempDir temp_{"quorvi-placement"};
    // Needs temp_ declared above it, since its initialiser reads the path from there.
    const fs::path dir_ = temp_.path();
    std::shared_ptr<sys::UserDefaults> defaults_;
    log::Logger log_{"com.lantrel.QuorviMac", "app"};
};

// The check is milder than restoredFrame(): a 600 × 400 frame is below the minimum and would not
// be restored, yet it stays stored. Only text that does not parse, a size over the cap or a place
// off the screens is cleared.
TEST_F(PlacementDefaultsTest, TheLaunchCheckRemovesWhatCouldNeverBeRestoredWithItsLine) {
    struct Case {
        const char* stored;
        bool cleared;
    };
    for (const Case c : {Case{"{{0, 0}, {1441, 700}}", true}, Case{"garbage", true},
                         Case{"{{5000, 5000}, {960, 640}}", true}, Case{"{{100, 100}, {600, 400}}", false},
                         Case{"{{100, 100}, {1200, 700}}", false}}) {
        // A new sink for each case, so that the count below starts from zero.
        log::MemorySink sink;
        defaults_->setString(PreviewWindowPlacement::kFrameKey, c.stored);
        // Set again for each case, to show that the check removes the old marker whether or not it
        // clears the frame. The V2 marker stays set from the first case on, and the later cases
        // are still checked.
        defaults_->setBool(PreviewWindowPlacement::kMigrationV1Key, true);
        EXPECT_EQ(PreviewWindowPlacement::clearInvalidStoredFrame(*defaults_, kFullHD, log_), c.cleared) << c.stored;
        EXPECT_EQ(defaults_->stringValue(PreviewWindowPlacement::kFrameKey).has_value(), !c.cleared) << c.stored;
        EXPECT_EQ(sink.count(std::string("QuorviMac: cleared oversized PreviewWindowFrame ") + c.stored +
                             " → default 960×540"),
                  c.cleared ? 1 : 0);
        EXPECT_FALSE(defaults_->value(PreviewWindowPlacement::kMigrationV1Key).has_value());
        EXPECT_EQ(defaults_->boolValue(PreviewWindowPlacement::kMigrationV2Key), true);
    }
}

TEST_F(PlacementDefaultsTest, SavingAFrameOverTheCapsRemovesTheStoredOne) {
    PreviewWindowPlacement::saveFrame(*defaults_, {10, 20, 1000, 700});
    EXPECT_EQ(defaults_->stringValue(PreviewWindowPlacement::kFrameKey), "{{10, 20}, {1000, 700}}");
    // 1600 is over the 1440 cap. The earlier frame is removed too, so the next launch does not
    // reopen the window at an outdated place.
    PreviewWindowPlacement::saveFrame(*defaults_, {10, 20, 1600, 700});
    EXPECT_FALSE(defaults_->stringValue(PreviewWindowPlacement::kFrameKey).has_value());
    // Stores a good frame again, so that the infinite width has something to remove.
    PreviewWindowPlacement::saveFrame(*defaults_, {10, 20, 1000, 700});
    PreviewWindowPlacement::saveFrame(*defaults_, {10, 20, std::numeric_limits<double>::infinity(), 700});
    EXPECT_FALSE(defaults_->stringValue(PreviewWindowPlacement::kFrameKey).has_value());
}

} // namespace
} // namespace qv::ui

namespace qv::ui {
namespace {

struct FitCase {
    const char* name;
    DisplayRect frame;
    DisplayScreens screens;
    DisplayRect fitted;
};

class FittedToScreenTest : public ::testing::TestWithParam<FitCase> {};

// y grows upwards, as the panel at the top shortens the visible frame without moving its origin.
// The title bar therefore takes its 40 points from the upper end: on a visible height of 1048, a
// 640-high frame can start no higher than 1048 - 40 - 640 = 368.
TEST_P(FittedToScreenTest, TheWholeWindowTitleBarIncludedLiesOnTheScreen) {
    const auto& p = GetParam();
    // A title bar of 40 above, a border of 4 on the other sides.
    EXPECT_EQ(PreviewWindowPlacement::fittedToScreen(p.frame, p.screens, 760, 370, {4, 4, 40, 4}), p.fitted);
}

// 1920 x 1080 with a 32-point panel along the top; the same at twice the scale (960 x 540
// points, a 16-point panel); and a second screen to the right of the first.
const DisplayScreens kDesk{{{0, 0, 1920, 1080}, {0, 0, 1920, 1048}}};
const DisplayScreens kScaled{{{0, 0, 960, 540}, {0, 0, 960, 524}}};
// The second screen has no panel, so its full and visible frames are the same.
const DisplayScreens kTwo{{{0, 0, 1920, 1080}, {0, 0, 1920, 1048}}, {{1920, 0, 1280, 1024}, {1920, 0, 1280, 1024}}};

// The borders count on each side. At the right edge x becomes 1920 - 4 - 960 = 956, and on the
// second screen, which ends at 3200, 3200 - 4 - 960 = 2236. The scaled screen leaves 960 - 8 = 952
// by 524 - 44 = 480, so there the frame shrinks as well as moves.
INSTANTIATE_TEST_SUITE_P(
    Frames, FittedToScreenTest,
    ::testing::Values(
        FitCase{"InsideStaysPut", {400, 200, 960, 640}, kDesk, {400, 200, 960, 640}},
        FitCase{"TitleBarAboveTheTopMovesDown", {400, 900, 960, 640}, kDesk, {400, 368, 960, 640}},
        FitCase{"BelowTheBottomMovesUp", {400, -100, 960, 640}, kDesk, {400, 4, 960, 640}},
        FitCase{"PastTheRightEdgeMovesLeft", {1500, 200, 960, 640}, kDesk, {956, 200, 960, 640}},
        FitCase{"DefaultAtTwiceTheScaleShrinksToTheArea", {0, -50, 960, 640}, kScaled, {4, 4, 952, 480}},
        FitCase{"OnTheSecondScreenStaysThere", {2000, 100, 960, 640}, kTwo, {2000, 100, 960, 640}},
        FitCase{"MostlyOnTheSecondFitsToIt", {2900, 100, 960, 640}, kTwo, {2236, 100, 960, 640}},
        FitCase{"NoScreensLeavesItAlone", {5000, 5000, 960, 640}, {}, {5000, 5000, 960, 640}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace qv::ui
