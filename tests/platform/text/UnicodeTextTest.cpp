#include "platform/text/UnicodeText.h"

#include <gtest/gtest.h>

namespace qv::text {
namespace {

TEST(UnicodeTextTest, UpperCaseByTheRootLocale) {
    EXPECT_EQ(UnicodeText::upperCased("straße ıi"), "STRASSE II");
    EXPECT_EQ(UnicodeText::upperCased("\xff"), "\xef\xbf\xbd"); // invalid UTF-8 reads as U+FFFD
}

TEST(UnicodeTextTest, FirstCharactersCountsGraphemeClusters) {
    const struct {
        const char* text;
        size_t limit;
        const char* expected;
    } cases[] = {
        {"e\xcc\x81xyz", 1, "e\xcc\x81"},                                 // e + combining acute
        {"\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa" "ab", 1, "\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa"}, // a flag
        {"abc", 5, "abc"},
        {"abc", 0, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UnicodeText::firstCharacters(c.text, c.limit), c.expected) << c.text;
}

TEST(UnicodeTextTest, CollapsedWordsAndTrimmed) {
    // Newlines, controls and format characters (a zero-width space) separate words.
    EXPECT_EQ(UnicodeText::collapsedWords("  a\n\tb\xe2\x80\x8b" "c\x01 d  "), "a b c d");
    // No-break spaces (Zs) and tabs go from the ends only.
    EXPECT_EQ(UnicodeText::trimmed("\xc2\xa0\ta \xc2\xa0 b\t "), "a \xc2\xa0 b");
}

} // namespace
} // namespace qv::text
