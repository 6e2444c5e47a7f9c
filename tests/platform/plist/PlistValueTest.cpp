/*
 * Pins down how a property-list value answers for its kind: an accessor for another kind comes
 * back empty or null, except that an integer can also be read as a real. Conversion, equality and
 * dictionary lookup follow.
 */
#include "platform/plist/PlistValue.h"

#include <gtest/gtest.h>

#include <limits>

using namespace qv::plist;

TEST(PlistValue, AccessorsMatchKind) {
    PlistValue i(42);
    EXPECT_TRUE(i.isInteger());
    EXPECT_TRUE(i.isNumber());
    EXPECT_EQ(i.integer(), 42);
    EXPECT_EQ(i.real(), 42.0);
    EXPECT_FALSE(i.boolean());
    EXPECT_EQ(i.string(), nullptr);

    PlistValue b(true);
    EXPECT_TRUE(b.isBool());
    EXPECT_FALSE(b.isNumber());
    EXPECT_FALSE(b.integer());

    PlistValue s("text");
    EXPECT_EQ(*s.string(), "text");
    EXPECT_FALSE(s.real());
}

TEST(PlistValue, NumberAsInteger) {
    struct Case {
        PlistValue value;
        std::optional<int64_t> expected;
    };
    // Fractions are cut toward zero, so -2.9 gives -2. int64_t ends near 9.22e18, so 9.3e18 has no
    // result, and neither text nor a bool counts as a number.
    const Case cases[] = {
        {PlistValue(7), 7},
        {PlistValue(-7), -7},
        {PlistValue(2.9), 2},
        {PlistValue(-2.9), -2},
        {PlistValue(9.3e18), std::nullopt},
        {PlistValue(-9.3e18), std::nullopt},
        {PlistValue(std::numeric_limits<double>::quiet_NaN()), std::nullopt},
        {PlistValue(std::numeric_limits<double>::infinity()), std::nullopt},
        {PlistValue::unsignedInteger(std::numeric_limits<uint64_t>::max()), std::nullopt},
        {PlistValue("3"), std::nullopt},
        {PlistValue(true), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.value.numberAsInteger(), c.expected);
}

TEST(PlistValue, UnsignedRealConversionKeepsMagnitude) {
    // Read as signed, 2^63 would come out negative.
    EXPECT_DOUBLE_EQ(*PlistValue::unsignedInteger(uint64_t(1) << 63).real(), 9223372036854775808.0);
}

TEST(PlistValue, EqualityDistinguishesKindsAndFind) {
    // Equal in amount, yet different in kind.
    EXPECT_NE(PlistValue(1), PlistValue(1.0));
    EXPECT_NE(PlistValue(1), PlistValue(true));
    Dictionary d{{"a", PlistValue(1)}};
    ASSERT_NE(find(d, "a"), nullptr);
    EXPECT_EQ(find(d, "b"), nullptr);
}
