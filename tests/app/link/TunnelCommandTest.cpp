/*
 * Encodes control commands as JSON text and wraps them in tunnel frames. The tests parse the text
 * back and compare values, so key order does not matter; they also check that parameters keep
 * their types, that unencodable values give no text, and that the frame header is right.
 */
#include "app/link/ControlCommand.h"
#include "app/link/TunnelFrame.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qv::link {
namespace {

// Missing text is reported as a failure, and "null" is parsed in its place so that the test goes
// on instead of throwing.
nlohmann::json decode(const std::optional<std::string>& text) {
    EXPECT_TRUE(text.has_value());
    return nlohmann::json::parse(text.value_or("null"));
}

TEST(ControlCommandTest, GetStatusHasExactlyVersionAndName) {
    auto text = ControlCommand::encodeJSON("getStatus", {});
    EXPECT_EQ(decode(text), (nlohmann::json{{"v", 1}, {"cmd", "getStatus"}}));
    EXPECT_EQ(text->find(' '), std::string::npos); // compact
}

TEST(ControlCommandTest, ParametersAreMergedWithTheirJSONTypes) {
    auto json = decode(ControlCommand::encodeJSON(
        "setDigitalCrop",
        {{"zoom", 2.0}, {"cx", 0.25}, {"cy", 0.5}, {"locked", true}, {"lensID", std::string("w")}}));
    // Five parameters plus the built-in v and cmd.
    EXPECT_EQ(json.size(), 7u);
    EXPECT_EQ(json["cmd"], "setDigitalCrop");
    // 2.0 must not turn into the integer 2 on its way through the text.
    EXPECT_TRUE(json["zoom"].is_number_float());
    EXPECT_DOUBLE_EQ(json["cx"].get<double>(), 0.25);
    EXPECT_EQ(json["locked"], true);
    EXPECT_EQ(json["lensID"], "w");
}

TEST(ControlCommandTest, ParametersNamedLikeBuiltInsReplaceThem) {
    // The caller's values win, and each key appears once in the parsed result.
    auto json = decode(ControlCommand::encodeJSON("a", {{"v", int64_t(2)}, {"cmd", std::string("b")}}));
    EXPECT_EQ(json, (nlohmann::json{{"v", 2}, {"cmd", "b"}}));
}

TEST(ControlCommandTest, ValuesThatAreNotJSONFailToEncode) {
    // JSON has no form for NaN or infinity, and its strings must be valid UTF-8; the last case
    // applies this to the command name, which ends in the middle of a character.
    EXPECT_FALSE(ControlCommand::encodeJSON("x", {{"f", std::numeric_limits<double>::quiet_NaN()}}));
    EXPECT_FALSE(ControlCommand::encodeJSON("x", {{"f", std::numeric_limits<double>::infinity()}}));
    EXPECT_FALSE(ControlCommand::encodeJSON("x", {{"s", std::string("\xff\xfe")}}));
    EXPECT_FALSE(ControlCommand::encodeJSON("\xc3", {}));
}

TEST(ControlCommandTest, FrameIsTypeSixteenWithZeroTimestamp) {
    auto f = ControlCommand::frame("{}");
    ASSERT_EQ(f.size(), 18u);
    const auto header = TunnelFrame::readHeader(f.data());
    EXPECT_EQ(header.magic, TunnelFrame::kMagic);
    EXPECT_EQ(header.type, 16u);
    EXPECT_EQ(header.timestampMs, 0u);
    EXPECT_EQ(header.length, 2u);
}

} // namespace
} // namespace qv::link
