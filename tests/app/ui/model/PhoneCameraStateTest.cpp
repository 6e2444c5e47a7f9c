/*
 * Checks how JSON status text from a phone is merged into PhoneCameraState and which commands go
 * back in reply. Each test feeds payloads to applyStatus, then reads the public fields and, where
 * zoom is concerned, the returned outcome. Keys that are absent or of the wrong type leave their
 * fields as they were, so several tests depend on the order of their payloads: an earlier one sets
 * the values a later one must keep. The last tests cover the disconnect reset, the digital crop
 * mode and the lens zoom limits.
 */
#include "app/ui/model/PhoneCameraState.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using qv::ui::CameraCommand;
using qv::ui::DigitalCrop;
using qv::ui::PhoneCameraState;
using Lens = PhoneCameraState::Lens;

namespace {

// ---- zoom range and current zoom -----------------------------------------------------------

struct ZoomCase {
    const char* label;
    double minZoom, maxZoom, currentZoom; // before
    std::string payload;
    // expectMax can be below expectMin: the cap of 2 applies to the maximum even when the phone's
    // minimum is 3.
    double expectMin, expectMax, expectCurrent;
    // Empty means that no reply may be sent at all, not that replies go unchecked.
    std::vector<double> expectSetZoom; // factors sent back, in order
};

class StatusZoomTest : public ::testing::TestWithParam<ZoomCase> {};

TEST_P(StatusZoomTest, AppliesZoomKeys) {
    const ZoomCase& c = GetParam();
    PhoneCameraState state;
    // The range and zoom are set up directly because a payload may carry only some of the keys;
    // the rest must come from this earlier state.
    state.minZoom = c.minZoom;
    state.maxZoom = c.maxZoom;
    state.currentZoom = c.currentZoom;

    const PhoneCameraState::StatusOutcome outcome = state.applyStatus(c.payload);

    // Applied reports that the payload was an object, not that something changed: it is true even
    // for an empty object.
    EXPECT_TRUE(outcome.applied) << c.label;
    EXPECT_DOUBLE_EQ(state.minZoom, c.expectMin) << c.label;
    EXPECT_DOUBLE_EQ(state.maxZoom, c.expectMax) << c.label;
    EXPECT_DOUBLE_EQ(state.currentZoom, c.expectCurrent) << c.label;
    std::vector<CameraCommand> expected;
    for (double f : c.expectSetZoom)
        expected.push_back(CameraCommand::setZoom(f));
    EXPECT_EQ(outcome.replies, expected) << c.label;
}

// The minimum is floored at 0.01, and the maximum is raised to the minimum, then capped at 2. The
// current zoom is held between the minimum and the larger of the two bounds. A setZoom goes back
// only when the zoom was above that upper bound by more than a small tolerance: 3 against a
// maximum of 2 replies 2.0, while 2.0005 is corrected silently. A zoom below the minimum is raised
// without a reply.
INSTANTIATE_TEST_SUITE_P(
    Table, StatusZoomTest,
    ::testing::Values(
        ZoomCase{"large maximum is capped, zoom inside kept",
                 1,
                 1,
                 1,
                 R"({"maxZoom":6,"zoom":1.5})",
                 1,
                 2,
                 1.5,
                 {}},
        ZoomCase{"zoom above maximum is sent back once", 1, 2, 1, R"({"zoom":3})", 1, 2, 2, {2.0}},
        ZoomCase{"within tolerance clamps silently", 1, 2, 1, R"({"zoom":2.0005})", 1, 2, 2, {}},
        ZoomCase{"zero minimum floors", 1, 1, 1, R"({"minZoom":0})", 0.01, 1, 1, {}},
        ZoomCase{"negative minimum floors", 1, 1, 1, R"({"minZoom":-3,"maxZoom":2})", 0.01, 2, 1, {}},
        ZoomCase{
            "ultra-wide minimum", 1, 1, 1, R"({"minZoom":0.5,"maxZoom":10,"zoom":0.5})", 0.5, 2, 0.5, {}},
        ZoomCase{"zoom below minimum rises to it", 1, 2, 1, R"({"minZoom":1,"zoom":0.2})", 1, 2, 1, {}},
        ZoomCase{"maximum below minimum rises to it",
                 1,
                 2,
                 1,
                 R"({"minZoom":1.5,"maxZoom":1})",
                 1.5,
                 1.5,
                 1.5,
                 {}},
        ZoomCase{
            "shrinking maximum pulls current zoom back", 1, 2, 2, R"({"maxZoom":1.5})", 1, 1.5, 1.5, {1.5}},
        ZoomCase{"integer numbers serve", 1, 1, 1, R"({"minZoom":1,"maxZoom":2,"zoom":2})", 1, 2, 2, {}},
        ZoomCase{"empty object only normalises", 1, 2, 1.25, "{}", 1, 2, 1.25, {}},
        ZoomCase{"wrong-typed zoom keys are ignored",
                 1,
                 2,
                 1.25,
                 R"({"minZoom":"0.5","maxZoom":true,"zoom":null})",
                 1,
                 2,
                 1.25,
                 {}},
        // A phone whose smallest zoom is above the cap: the reply never asks for less than
        // that smallest zoom, so a phone at its minimum is not asked to go below it.
        ZoomCase{"minimum above cap, zoom at minimum",
                 1,
                 1,
                 1,
                 R"({"minZoom":3,"maxZoom":5,"zoom":3})",
                 3,
                 2,
                 3,
                 {}},
        ZoomCase{"minimum above cap, zoom above it", 1, 1, 1, R"({"minZoom":3,"zoom":5})", 3, 2, 3, {3.0}}));

// Replies do not depend on what was sent before. The stored zoom is already 2 after the first
// round, yet each new report of 3 must be answered again, and the replies stop once the phone
// reports 2.
TEST(PhoneCameraStateTest, EveryStatusAboveTheMaximumGetsExactlyOneReply) {
    PhoneCameraState state;
    for (int i = 0; i < 3; ++i) {
        const auto outcome = state.applyStatus(R"({"maxZoom":2,"zoom":3})");
        ASSERT_EQ(outcome.replies.size(), 1u);
        EXPECT_EQ(outcome.replies[0], CameraCommand::setZoom(2.0));
    }
    EXPECT_TRUE(state.applyStatus(R"({"zoom":2})").replies.empty());
}

// ---- payloads that are not objects ---------------------------------------------------------

TEST(PhoneCameraStateTest, PayloadThatIsNotAnObjectChangesNothing) {
    // Start from values that differ from the defaults, so a payload that wrongly reset the state
    // would show up as a change.
    PhoneCameraState state;
    state.applyStatus(R"({"minZoom":1,"maxZoom":2,"zoom":1.5,"facing":"back","aeafLocked":true,
                         "lenses":[{"id":"w","name":"Wide"}],"lensID":"w","resolutions":["1080p"]})");
    const PhoneCameraState before = state;
    for (const char* payload :
         {"[1,2,3]", "not json", "", "\"text\"", "42", "null", R"({"zoom":3)", R"({"zoom":1e999})"}) {
        // An unfinished object and a number too large for a double (1e999) must reject the whole
        // payload, just like valid JSON of another type.
        const auto outcome = state.applyStatus(payload);
        EXPECT_FALSE(outcome.applied) << payload;
        EXPECT_TRUE(outcome.replies.empty()) << payload;
        EXPECT_EQ(state.currentZoom, before.currentZoom) << payload;
        EXPECT_EQ(state.facing, before.facing) << payload;
        EXPECT_EQ(state.aeafLocked, before.aeafLocked) << payload;
        EXPECT_EQ(state.lenses, before.lenses) << payload;
        EXPECT_EQ(state.resolutions, before.resolutions) << payload;
    }
}

// The 100,000 nested arrays sit under a key the state does not use. Code that recursed once per
// level while parsing or freeing them could exhaust the stack, and the facing key beside them must
// still be read.
TEST(PhoneCameraStateTest, DeeplyNestedPayloadIsHandled) {
    PhoneCameraState state;
    const std::string deep =
        R"({"facing":"back","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_TRUE(state.applyStatus(deep).applied);
    EXPECT_EQ(state.facing, "back");
}

// ---- lock, facing, lists and selections ----------------------------------------------------

TEST(PhoneCameraStateTest, AEAFLockedAcceptsBooleansAndNumbersOnly) {
    PhoneCameraState state;
    state.applyStatus(R"({"aeafLocked":1})");
    EXPECT_TRUE(state.aeafLocked);
    state.applyStatus(R"({"aeafLocked":"no"})");
    EXPECT_TRUE(state.aeafLocked);
    state.applyStatus(R"({"aeafLocked":0})");
    EXPECT_FALSE(state.aeafLocked);
    state.applyStatus(R"({"aeafLocked":true})");
    EXPECT_TRUE(state.aeafLocked);
    state.applyStatus(R"({"aeafLocked":false})");
    EXPECT_FALSE(state.aeafLocked);
    state.applyStatus(R"({"aeafLocked":0.5})");
    EXPECT_TRUE(state.aeafLocked);
}

// Bad elements are dropped one by one: "tele" has no name, "x" is not an object and id 3 is not a
// string. An unknown extra key does no harm. An array replaces the whole list, so an empty one
// clears it.
TEST(PhoneCameraStateTest, LensesSkipMalformedElementsAndEmptyArrayEmpties) {
    PhoneCameraState state;
    state.applyStatus(R"({"lenses":[{"id":"wide","name":"Wide"},{"id":"tele"},"x",
                                    {"id":3,"name":"Bad"},{"id":"uw","name":"Ultra Wide","extra":1}]})");
    EXPECT_EQ(state.lenses, (std::vector<Lens>{{"wide", "Wide"}, {"uw", "Ultra Wide"}}));

    state.applyStatus(R"({"lenses":{"id":"wide","name":"Wide"}})"); // not an array: ignored
    EXPECT_EQ(state.lenses.size(), 2u);

    state.applyStatus(R"({"lenses":[]})");
    EXPECT_TRUE(state.lenses.empty());
}

// Unlike lenses, one bad element rejects the whole list and the previous one stays. An empty array
// is a valid list and clears the old one.
TEST(PhoneCameraStateTest, ListWithANonStringElementIsIgnoredEntirely) {
    PhoneCameraState state;
    state.applyStatus(R"({"resolutions":["720p","1080p"],"frameRates":["30","60"]})");
    state.applyStatus(R"({"resolutions":["4K",2160],"frameRates":["24",null]})");
    EXPECT_EQ(state.resolutions, (std::vector<std::string>{"720p", "1080p"}));
    EXPECT_EQ(state.frameRates, (std::vector<std::string>{"30", "60"}));
    state.applyStatus(R"({"resolutions":[],"frameRates":["25"]})");
    EXPECT_TRUE(state.resolutions.empty());
    EXPECT_EQ(state.frameRates, (std::vector<std::string>{"25"}));
}

TEST(PhoneCameraStateTest, SelectionsAndFacingTakeStringsOnly) {
    PhoneCameraState state;
    EXPECT_EQ(state.facing, "—");
    state.applyStatus(R"({"facing":"front","lensID":"wide","resolution":"1080p","frameRate":"30"})");
    // Each known key now has the wrong type, so the strings from the first payload must stay. A
    // frame rate must be the string "60", not the number 60.
    state.applyStatus(R"({"facing":1,"lensID":false,"resolution":[],"frameRate":60,"unknown":"x"})");
    EXPECT_EQ(state.facing, "front");
    EXPECT_EQ(state.selectedLensID, "wide");
    EXPECT_EQ(state.selectedResolution, "1080p");
    EXPECT_EQ(state.selectedFrameRate, "30");
}

// The status fills every field first, so each check below proves an actual reset. Only the zoom
// range and current zoom outlive the disconnect.
TEST(PhoneCameraStateTest, ResetToDisconnectedKeepsTheZoom) {
    PhoneCameraState state;
    state.applyStatus(R"({"minZoom":0.5,"maxZoom":2,"zoom":1.5,"aeafLocked":true,"facing":"back",
                         "lenses":[{"id":"w","name":"Wide"}],"lensID":"w","resolutions":["1080p"],
                         "resolution":"1080p","frameRates":["30"],"frameRate":"30"})");
    state.resetToDisconnected();
    EXPECT_EQ(state.facing, "—");
    EXPECT_FALSE(state.aeafLocked);
    EXPECT_TRUE(state.lenses.empty());
    EXPECT_TRUE(state.selectedLensID.empty());
    EXPECT_TRUE(state.resolutions.empty());
    EXPECT_TRUE(state.selectedResolution.empty());
    EXPECT_TRUE(state.frameRates.empty());
    EXPECT_TRUE(state.selectedFrameRate.empty());
    EXPECT_DOUBLE_EQ(state.minZoom, 0.5);
    EXPECT_DOUBLE_EQ(state.maxZoom, 2);
    EXPECT_DOUBLE_EQ(state.currentZoom, 1.5);
}

// The return value tells whether the mode changed: switching on gives true, repeating it gives
// false. A repeat must leave the crop alone, and only switching off returns it to identity.
TEST(PhoneCameraStateTest, LeavingDigitalCropModeResetsTheCrop) {
    PhoneCameraState state;
    EXPECT_TRUE(state.setDigitalZoomAvailable(true));
    state.crop = DigitalCrop{2, 0.3, 0.3};
    EXPECT_FALSE(state.setDigitalZoomAvailable(true));
    EXPECT_EQ(state.crop, (DigitalCrop{2, 0.3, 0.3}));
    EXPECT_TRUE(state.setDigitalZoomAvailable(false));
    EXPECT_EQ(state.crop, DigitalCrop::identity());
}

TEST(PhoneCameraStateTest, LensZoomClampUsesTheCappedRange) {
    PhoneCameraState state;
    state.applyStatus(R"({"minZoom":0.5,"maxZoom":5})");
    EXPECT_DOUBLE_EQ(state.lensZoomUpperBound(), 2.0);
    EXPECT_DOUBLE_EQ(state.clampedLensZoom(3), 2.0);
    EXPECT_DOUBLE_EQ(state.clampedLensZoom(0.1), 0.5);
    EXPECT_DOUBLE_EQ(state.clampedLensZoom(1.25), 1.25);
}

} // namespace
