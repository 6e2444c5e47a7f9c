/*
 * Checks the name and JSON parameters of ready-built commands. One parameterised test body serves
 * all rows of the table, each pairing a CameraCommand with its expected strings. Parameters are
 * compared as dumped text, so key order and number formatting are fixed along with the values.
 */
#include "app/ui/model/CameraCommand.h"

#include <gtest/gtest.h>

using qv::ui::CameraCommand;
using qv::ui::DigitalCrop;

namespace {

struct CommandCase {
    CameraCommand command;
    const char* name;
    const char* parametersJson;
};

class CameraCommandTest : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CameraCommandTest, NameAndParametersAsSent) {
    const CommandCase& c = GetParam();
    EXPECT_EQ(c.command.name, c.name);
    // A whole-number argument must still dump as floating point: setZoom(2) gives 2.0, not 2.
    EXPECT_EQ(c.command.parameters.dump(), c.parametersJson) << c.name;
}

// Out-of-range input is clamped before it lands in the parameters. Crop {10, 0, 1} becomes zoom 4,
// whose centre may run from 0.5/4 = 0.125 to 0.875, and focus point (-0.5, 1.5) becomes (0, 1).
INSTANTIATE_TEST_SUITE_P(
    Vocabulary, CameraCommandTest,
    ::testing::Values(
        CommandCase{CameraCommand::getStatus(), "getStatus", "{}"},
        CommandCase{CameraCommand::requestKeyframe(), "requestKeyframe", "{}"},
        CommandCase{CameraCommand::setZoom(2), "setZoom", R"({"factor":2.0})"},
        CommandCase{CameraCommand::resetZoom(), "resetZoom", "{}"},
        CommandCase{CameraCommand::setDigitalCrop({2, 0.25, 0.75}), "setDigitalCrop",
                    R"({"cx":0.25,"cy":0.75,"zoom":2.0})"},
        CommandCase{CameraCommand::setDigitalCrop({10, 0, 1}), "setDigitalCrop",
                    R"({"cx":0.125,"cy":0.875,"zoom":4.0})"},
        CommandCase{CameraCommand::resetDigitalCrop(), "resetDigitalCrop", "{}"},
        CommandCase{CameraCommand::setFocusPoint(0.75, 0.25), "setFocusPoint", R"({"x":0.75,"y":0.25})"},
        CommandCase{CameraCommand::setFocusPoint(-0.5, 1.5), "setFocusPoint", R"({"x":0.0,"y":1.0})"},
        CommandCase{CameraCommand::setAEAFLock(true), "setAEAFLock", R"({"locked":true})"},
        CommandCase{CameraCommand::setAEAFLock(false), "setAEAFLock", R"({"locked":false})"},
        CommandCase{CameraCommand::flipCamera(), "flipCamera", "{}"},
        CommandCase{CameraCommand::selectLens("ultraWide"), "selectLens", R"({"lensID":"ultraWide"})"},
        CommandCase{CameraCommand::setResolution("1920x1080"), "setResolution",
                    R"({"resolution":"1920x1080"})"},
        CommandCase{CameraCommand::setFrameRate("60"), "setFrameRate", R"({"frameRate":"60"})"}));

} // namespace
