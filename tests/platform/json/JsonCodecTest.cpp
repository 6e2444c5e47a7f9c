/*
 * Pins what the JSON codec accepts, what it refuses and the words it refuses with. Parsing is
 * bounded by size in bytes and by nesting depth, and serializing must keep to the depth bound and
 * to valid UTF-8 too. Both directions return a result that holds either the value or an error,
 * which the tests check before using the value.
 */
#include "platform/json/JsonCodec.h"

#include <gtest/gtest.h>

#include <string>

using qv::json::JsonCodec;

TEST(JsonCodec, RoundTripsCompactly) {
    const std::string text =
        R"({"a":[1,-2,3.5,true,null,"x\u00e9\"y"],"b":{"c":{}},"d":18446744073709551615})";
    auto value = JsonCodec::parse(text);
    ASSERT_TRUE(value);
    EXPECT_EQ((*value)["a"][1], -2);
    EXPECT_EQ((*value)["a"][5], "x\xc3\xa9\"y");
    // This is the largest unsigned 64-bit number, so a detour through a signed integer or a double
    // would change it.
    EXPECT_EQ((*value)["d"].get<uint64_t>(), 18446744073709551615ull);
    auto out = JsonCodec::serialize(*value);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->find(' '), std::string::npos);
    // Values are compared, not texts, because the same string can be written with or without
    // escapes. A failed parse becomes null here and so cannot equal the original object.
    EXPECT_EQ(JsonCodec::parse(*out).value_or(nullptr), *value);
}

TEST(JsonCodec, AcceptsWhitespaceAndScalarsAtTopLevel) {
    EXPECT_EQ(JsonCodec::parse(" \n 42 \t").value_or(nullptr), nlohmann::json(42));
    EXPECT_EQ(JsonCodec::parse("\"s\"").value_or(nullptr), nlohmann::json("s"));
}

TEST(JsonCodec, EnforcesSizeBound) {
    // The quotes count towards the size: 100 letters make 102 bytes, accepted with a bound of 102
    // and refused with 101.
    const std::string text = "\"" + std::string(100, 'a') + "\"";
    EXPECT_TRUE(JsonCodec::parse(text, text.size()));
    EXPECT_FALSE(JsonCodec::parse(text, text.size() - 1));
}

TEST(JsonCodec, NestingBound) {
    auto nested = [](int depth) { return std::string(size_t(depth), '[') + std::string(size_t(depth), ']'); };
    EXPECT_TRUE(JsonCodec::parse(nested(JsonCodec::kMaxDepth)));
    EXPECT_FALSE(JsonCodec::parse(nested(JsonCodec::kMaxDepth + 1)));
    EXPECT_FALSE(JsonCodec::parse(nested(1000000)));
    // Brackets inside strings are text, not nesting.
    EXPECT_TRUE(JsonCodec::parse("[\"" + std::string(1000, '[') + "\\\"\"]"));

    // The innermost empty array is already one level, so wrapping it kMaxDepth times gives
    // kMaxDepth + 1 levels, one too many.
    nlohmann::json deep = nlohmann::json::array();
    for (int i = 0; i < JsonCodec::kMaxDepth; ++i)
        deep = nlohmann::json::array({deep});
    EXPECT_FALSE(JsonCodec::serialize(deep));
}

TEST(JsonCodec, RefusesMalformedInput) {
    const std::string cases[] = {
        "",
        "{",
        "{\"a\":1,}",
        "[1 2]",
        "{'a':1}",
        "{\"a\":1} trailing",
        "/* comment */ 1",
        "\"\xff\"",
        "\"\xc0\xaf\"",
        "\"\\ud800\"",
        "NaN",
        "01",
        std::string("\"a\0b\"", 5),
    };
    for (const auto& text : cases)
        EXPECT_FALSE(JsonCodec::parse(text)) << text;
}

TEST(JsonCodec, ARefusalSaysWhy) {
    const struct {
        std::string text;
        size_t maxBytes;
        std::string error;
    } cases[] = {
        {"[1,2]", 4, "JSON refused: 5 bytes, more than 4"},
        {std::string(129, '[') + std::string(129, ']'), JsonCodec::kDefaultMaxBytes,
         "JSON refused: nested deeper than 128 levels"},
        {"{\"a\":1,}", JsonCodec::kDefaultMaxBytes,
         "JSON refused: [json.exception.parse_error.101] parse error at line 1, column 8: syntax error while "
         "parsing object key - unexpected '}'; expected string literal"},
    };
    // The bound is passed with every case, so the first can fail on size alone: [1,2] is valid
    // JSON but has 5 bytes against 4. In the last, column 8 is the closing brace after the
    // trailing comma.
    for (const auto& c : cases) {
        auto parsed = JsonCodec::parse(c.text, c.maxBytes);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error(), c.error);
    }
}

TEST(JsonCodec, SerializeRefusesInvalidUtf8) {
    EXPECT_FALSE(JsonCodec::serialize(nlohmann::json("\xff")));
    EXPECT_EQ(JsonCodec::serialize(nlohmann::json::object({{"k", "v"}})), std::string(R"({"k":"v"})"));
}
