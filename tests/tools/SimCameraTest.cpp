/*
 * Drives a SimCamera through JSON commands and checks three outputs: the effect that apply()
 * returns, the status JSON, and the getters. No socket or encoder is involved, so a camera is
 * simply constructed, commanded and read back on the spot. State carries over from one apply() to
 * the next within a test, which is why several tests send commands in sequence. The command table
 * further down covers the effect flags, while the remaining tests check the values behind them.
 */
#include "tools/quorvi-sim/SimCamera.h"

#include <gtest/gtest.h>

namespace qv::sim {
namespace {

using nlohmann::json;

// Takes params by value so it can add the two envelope keys to its own copy. They are written
// last, so a "v" or "cmd" already in params would be replaced.
json cmd(const std::string& name, json params = json::object()) {
    params["v"] = 1;
    params["cmd"] = name;
    return params;
}

TEST(SimCameraTest, StatusCarriesEveryKeyTheMacReads) {
    SimCamera camera;
    json s = camera.status();
    for (const char* key :
         {"lenses", "lensID", "resolutions", "resolution", "frameRates", "frameRate", "minZoom", "maxZoom",
          "zoom", "aeafLocked", "facing", "dcrop", "dzoom", "dcx", "dcy"}) {
        EXPECT_TRUE(s.contains(key)) << key;
    }
    EXPECT_EQ(s["facing"], "back");
    EXPECT_EQ(s["lensID"], "wide");
    // The extra parentheses keep the commas inside the braces from being read as further macro
    // arguments.
    EXPECT_EQ(s["lenses"][0], (json{{"id", "wide"}, {"name", "Wide"}}));
    EXPECT_EQ(s["resolution"], "640x360");
    EXPECT_EQ(s["frameRate"], "30");
    EXPECT_TRUE(s["resolutions"].is_array() && s["resolutions"][0].is_string());
    EXPECT_TRUE(s["frameRates"].is_array() && s["frameRates"][0].is_string());
    EXPECT_EQ(camera.width(), 640);
    EXPECT_EQ(camera.height(), 360);
}

TEST(SimCameraTest, ChosenSizeAndRateJoinTheOfferedLists) {
    SimCamera::Options o;
    o.resolution = "320x240";
    o.frameRate = "15";
    SimCamera camera(o);
    EXPECT_EQ(camera.width(), 320);
    EXPECT_EQ(camera.framesPerSecond(), 15);
    // A chosen size is found at the end of the offered list, after the existing entries, so index
    // 0 still holds something else to offer.
    EXPECT_EQ(camera.status()["resolutions"].back(), "320x240");
    EXPECT_EQ(camera.status()["frameRates"].back(), "15");
}

// Front and back have separate lens lists, so flipping must also move lensID to a lens of the new
// side. A second flip returns to "wide", not to an empty or stale ID.
TEST(SimCameraTest, FlipCameraChangesFacingAndLenses) {
    SimCamera camera;
    auto e = camera.apply(cmd("flipCamera"));
    EXPECT_TRUE(e.statusChanged);
    EXPECT_TRUE(e.keyframe);
    EXPECT_EQ(camera.status()["facing"], "front");
    EXPECT_EQ(camera.status()["lenses"].size(), 1u);
    EXPECT_EQ(camera.lensID(), "front");
    camera.apply(cmd("flipCamera"));
    EXPECT_EQ(camera.facing(), "back");
    EXPECT_EQ(camera.lensID(), "wide");
}

// One row of the table: the command to send and the three effect flags it must produce on a new
// camera. The name becomes part of the test name.
struct CommandCase {
    const char* name;
    json command;
    bool statusChanged;
    bool encodingChanged;
    bool keyframe;
};

class SimCameraCommandTest : public ::testing::TestWithParam<CommandCase> {};

TEST_P(SimCameraCommandTest, Effect) {
    SimCamera camera;
    const auto& c = GetParam();
    auto e = camera.apply(c.command);
    EXPECT_TRUE(e.known);
    EXPECT_EQ(e.statusChanged, c.statusChanged);
    EXPECT_EQ(e.encodingChanged, c.encodingChanged);
    EXPECT_EQ(e.keyframe, c.keyframe);
}

// Rows run on a new camera with "wide" selected, so choosing "wide" again changes nothing. A known
// command with an unusable value, such as the number 60 where the string "60" is expected, still
// reports known but sets no flag. GoogleTest needs the generated names to be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Vocabulary, SimCameraCommandTest,
    ::testing::Values(
        CommandCase{"getStatus", cmd("getStatus"), true, false, false},
        CommandCase{"requestKeyframe", cmd("requestKeyframe"), false, false, true},
        CommandCase{"selectLens", cmd("selectLens", {{"lensID", "tele"}}), true, false, true},
        CommandCase{"selectLensUnknown", cmd("selectLens", {{"lensID", "fisheye"}}), false, false, false},
        CommandCase{"selectLensSame", cmd("selectLens", {{"lensID", "wide"}}), false, false, false},
        CommandCase{"setResolution", cmd("setResolution", {{"resolution", "1280x720"}}), true, true, false},
        CommandCase{"setResolutionUnknown", cmd("setResolution", {{"resolution", "1x1"}}), false, false,
                    false},
        CommandCase{"setFrameRate", cmd("setFrameRate", {{"frameRate", "60"}}), true, true, false},
        CommandCase{"setFrameRateWrongType", cmd("setFrameRate", {{"frameRate", 60}}), false, false, false},
        CommandCase{"setZoom", cmd("setZoom", {{"factor", 1.5}}), true, false, false},
        CommandCase{"setZoomMissing", cmd("setZoom"), false, false, false},
        CommandCase{"resetZoom", cmd("resetZoom"), true, false, false},
        CommandCase{"setDigitalCrop", cmd("setDigitalCrop", {{"zoom", 2}, {"cx", 0.3}, {"cy", 0.7}}), true,
                    false, false},
        CommandCase{"resetDigitalCrop", cmd("resetDigitalCrop"), true, false, false},
        CommandCase{"setFocusPoint", cmd("setFocusPoint", {{"x", 0.1}, {"y", 0.9}}), false, false, false},
        CommandCase{"setAEAFLock", cmd("setAEAFLock", {{"locked", true}}), true, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SimCameraTest, ZoomAndCropAreClampedAndChangeTheFraming) {
    SimCamera camera;
    camera.apply(cmd("setZoom", {{"factor", 10}}));
    EXPECT_DOUBLE_EQ(camera.status()["zoom"].get<double>(), 6.0); // the wide lens' maximum
    camera.apply(cmd("setZoom", {{"factor", 2}}));
    // Both parts are out of range. The crop zoom stops at 4, which leaves a quarter of the picture
    // visible, so the centre must stay 1/8 from the edges: 0 becomes 0.125 and 1 becomes 0.875.
    camera.apply(cmd("setDigitalCrop", {{"zoom", 10}, {"cx", 0}, {"cy", 1}}));
    json s = camera.status();
    EXPECT_EQ(s["dzoom"], 4.0);
    EXPECT_DOUBLE_EQ(s["dcx"].get<double>(), 0.125);
    EXPECT_DOUBLE_EQ(s["dcy"].get<double>(), 0.875);
    auto f = camera.framing();
    // Lens zoom and digital crop multiply: 2 * 4 = 8.
    EXPECT_DOUBLE_EQ(f.zoom, 8.0);
    // The crop centre is relative to the already zoomed picture, so its offset shrinks by the lens
    // zoom of 2: 0.5 - 0.375 / 2 = 0.3125.
    EXPECT_DOUBLE_EQ(f.cx, 0.5 + (0.125 - 0.5) / 2);
    camera.apply(cmd("resetDigitalCrop"));
    camera.apply(cmd("resetZoom"));
    EXPECT_DOUBLE_EQ(camera.framing().zoom, 1.0);
    EXPECT_DOUBLE_EQ(camera.framing().cx, 0.5);
}

TEST(SimCameraTest, ChangesReachTheStatus) {
    SimCamera camera;
    camera.apply(cmd("setAEAFLock", {{"locked", true}}));
    camera.apply(cmd("selectLens", {{"lensID", "ultrawide"}}));
    camera.apply(cmd("setResolution", {{"resolution", "1280x720"}}));
    camera.apply(cmd("setFrameRate", {{"frameRate", "60"}}));
    json s = camera.status();
    EXPECT_EQ(s["aeafLocked"], true);
    EXPECT_EQ(s["lensID"], "ultrawide");
    // The zoom limit follows the lens: 6 on "wide", 2 on "ultrawide".
    EXPECT_EQ(s["maxZoom"], 2.0);
    EXPECT_EQ(s["resolution"], "1280x720");
    EXPECT_EQ(s["frameRate"], "60");
    EXPECT_EQ(camera.width(), 1280);
    EXPECT_EQ(camera.framesPerSecond(), 60);
}

TEST(SimCameraTest, UnknownOrMalformedCommandsAreNotKnown) {
    SimCamera camera;
    EXPECT_FALSE(camera.apply(cmd("teleport")).known);
    // Neither an array nor an object without "cmd" may throw; both come back as not known.
    EXPECT_FALSE(camera.apply(json::array()).known);
    EXPECT_FALSE(camera.apply(json{{"v", 1}}).known);
}

TEST(SimCameraTest, ParsesResolutionLabels) {
    int w = 0, h = 0;
    EXPECT_TRUE(SimCamera::parseResolution("1920x1080", w, h));
    EXPECT_EQ(w, 1920);
    EXPECT_EQ(h, 1080);
    EXPECT_FALSE(SimCamera::parseResolution("1920x1080p", w, h));
    // Differs from the default 640x360 only by its odd width, while the case above fails on
    // trailing text and the one below on being too small.
    EXPECT_FALSE(SimCamera::parseResolution("641x360", w, h));
    EXPECT_FALSE(SimCamera::parseResolution("8x8", w, h));
    EXPECT_FALSE(SimCamera::parseResolution("", w, h));
}

} // namespace
} // namespace qv::sim
