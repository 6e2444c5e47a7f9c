/*
 * Pins down the rules that turn a phone's serial and name into a stable identifier, a display name
 * and one text listing several phones. In that text a TAB parts serial from name and a newline
 * parts records, so a name that kept either character would break the list. Two tables drive the
 * parameterised suites, one for names and one for parsing, while the encoding tests compare whole
 * strings. The closing tests feed encoded text to the parser and parsed entries back to the
 * encoder.
 */
#include "shared/QVPhoneIdentity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using qv::shared::QVPhoneIdentity;
using Entry = QVPhoneIdentity::Entry;

namespace {

std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

// ---- stable identifier -------------------------------------------------------------------

TEST(QVPhoneIdentityTest, IdentifierMatchesIndependentSha256Derivation) {
    // Expected values computed outside this code base (SHA-256, first 16 bytes, bits set).
    EXPECT_EQ(QVPhoneIdentity::stableIdentifier("Quorvi.phone.00008110-001A2C3E0E91801E").text(),
              "8895B249-E30E-8DBE-89F5-6552D8349E3B");
    EXPECT_EQ(QVPhoneIdentity::stableIdentifier("Quorvi.phone.00008110-001A2C3E0E91801E.source").text(),
              "A94DF307-10CC-89FD-92AA-100585833E2B");
    EXPECT_EQ(QVPhoneIdentity::stableIdentifier("").text(), "E3B0C442-98FC-8C14-9AFB-F4C8996FB924");
}

TEST(QVPhoneIdentityTest, IdentifierHasVersion8AndVariant10ForEveryKey) {
    // The first digit of the third group (index 14) carries the version and must be 8. The first
    // digit of the fourth (index 19) has its top two bits fixed to 10, leaving 1000 to 1011, which
    // are 8, 9, A and B. Many keys are tried because a hash could show the right digits by chance
    // for a few.
    for (int i = 0; i < 300; ++i) {
        const std::string text =
            QVPhoneIdentity::stableIdentifier("Quorvi.phone.SERIAL" + std::to_string(i)).text();
        ASSERT_EQ(text.size(), 36u);
        EXPECT_EQ(text[8], '-');
        EXPECT_EQ(text[13], '-');
        EXPECT_EQ(text[18], '-');
        EXPECT_EQ(text[23], '-');
        EXPECT_EQ(text[14], '8') << text;
        EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
        EXPECT_EQ(text.find_first_of("abcdef"), std::string::npos) << text;
    }
}

TEST(QVPhoneIdentityTest, DeviceKeyUsesUpperCaseSerial) {
    EXPECT_EQ(QVPhoneIdentity::deviceKey("00008110-001a2c3e"), "Quorvi.phone.00008110-001A2C3E");
    // Serials that differ just in case must lead to the same identifier, so the upper-casing has
    // to come before the hash.
    EXPECT_EQ(QVPhoneIdentity::stableIdentifier(QVPhoneIdentity::deviceKey("abc12345")),
              QVPhoneIdentity::stableIdentifier("Quorvi.phone.ABC12345"));
}

// ---- sanitised display name --------------------------------------------------------------

struct NameCase {
    const char* label;
    std::string input;
    std::string expected;
};

class SanitizedNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(SanitizedNameTest, Sanitizes) {
    const NameCase& c = GetParam();
    // The label is printed because the generated test name holds just the index; gtest does not
    // accept the spaces that labels contain.
    EXPECT_EQ(QVPhoneIdentity::sanitizedName(c.input), c.expected) << c.label;
}

// 47 characters, so whatever follows is the 48th, the last that a name may keep.
const std::string k47 = repeat("a", 47);

// Controls, line separators and format characters turn into spaces, runs of spaces become one, the
// ends are trimmed, and a name with nothing left becomes iPhone. The limit of 48 counts characters
// as a reader sees them, so 48 flags are 96 scalars. The ends are trimmed after the cut too: 47
// letters and " tail" are cut behind the space, which then goes, leaving 47. Inputs holding NUL
// are given with a length, since a plain literal would end there. The literal after \xff is split
// because D and e are hex digits and would join the escape.
INSTANTIATE_TEST_SUITE_P(
    Table, SanitizedNameTest,
    ::testing::Values(
        NameCase{"plain", "Desk iPhone", "Desk iPhone"}, NameCase{"empty", "", "iPhone"},
        NameCase{"only controls", std::string("\x01\x02\x7f\x1b", 4), "iPhone"},
        NameCase{"only NUL", std::string("\0\0", 2), "iPhone"},
        NameCase{"spaces and tabs", " \t  \t ", "iPhone"},
        NameCase{"LF between words", "Desk\nPhone", "Desk Phone"},
        NameCase{"TAB between words", "Desk\tPhone", "Desk Phone"},
        NameCase{"CR LF and spaces", "  Desk \r\n  Phone  ", "Desk Phone"},
        NameCase{"NUL inside", std::string("Desk\0Phone", 10), "Desk Phone"},
        NameCase{"NEL", "A\u0085B", "A B"}, NameCase{"line separator", "A\u2028B", "A B"},
        NameCase{"paragraph separator", "A\u2029B", "A B"},
        NameCase{"bidi override at start", "\u202EenohP yM", "enohP yM"},
        NameCase{"bidi isolates around word", "Ann\u2066s\u2069 Phone", "Ann s Phone"},
        NameCase{"soft hyphen and BOM are format characters", "\uFEFFDe\u00ADsk", "De sk"},
        NameCase{"leading no-break space survives collapse, then trimmed", "\u00A0Desk", "Desk"},
        NameCase{"inner no-break space kept", "Desk\u00A0Phone", "Desk\u00A0Phone"},
        NameCase{"no-break space next to space is trimmed at the end", "Desk \u00A0", "Desk"},
        NameCase{"ideographic space is trimmed", "\u3000Desk\u3000", "Desk"},
        NameCase{"60 characters keep 48", repeat("x", 60), repeat("x", 48)},
        NameCase{"48 flags of two scalars each", repeat("\U0001F1E9\U0001F1EA", 60),
                 repeat("\U0001F1E9\U0001F1EA", 48)},
        NameCase{"skin-tone emoji is one character", repeat("\U0001F44D\U0001F3FD", 50),
                 repeat("\U0001F44D\U0001F3FD", 48)},
        NameCase{"keycap sequence is one character", repeat("1\uFE0F\u20E3", 49),
                 repeat("1\uFE0F\u20E3", 48)},
        NameCase{"combining mark stays with its base at the cut", k47 + "e\u0301\u0302zzz",
                 k47 + "e\u0301\u0302"},
        NameCase{"cut right after a space drops the space", k47 + " tail", k47},
        NameCase{"joiner is a format character, splitting the sequence",
                 "\U0001F468\u200D\U0001F469\u200D\U0001F467", "\U0001F468 \U0001F469 \U0001F467"},
        NameCase{"ill-formed UTF-8 becomes a replacement character",
                 "\xff"
                 "Desk",
                 "\uFFFDDesk"},
        NameCase{"truncated sequence at the end", "Desk\xe2\x82", "Desk\uFFFD"}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return "case" + std::to_string(info.index); });

TEST(QVPhoneIdentityTest, SanitizedNameIsIdempotentAndFreeOfSeparators) {
    // The second input turns into 40 letters x with single spaces between, 79 characters. The 48th
    // is a space, so the cut and trim leave 47, and a second pass finds nothing to change.
    const std::vector<std::string> inputs = {"\tA\n\nB\t", repeat("\u202E x\u2028", 40),
                                             repeat("\U0001F1E9", 99), std::string("\0\x01 a", 4)};
    for (const std::string& input : inputs) {
        const std::string once = QVPhoneIdentity::sanitizedName(input);
        EXPECT_EQ(QVPhoneIdentity::sanitizedName(once), once);
        EXPECT_EQ(once.find_first_of("\t\n\r"), std::string::npos);
        EXPECT_EQ(once.find("  "), std::string::npos);
        // front and back need a non-empty string, which holds because a name with nothing left
        // falls back to iPhone.
        EXPECT_NE(once.front(), ' ');
        EXPECT_NE(once.back(), ' ');
    }
}

// ---- encoding ------------------------------------------------------------------------------

TEST(QVPhoneIdentityTest, EncodeKeepsFirstFourInOrderWithUpperCaseSerials) {
    // The third entry has no name and still takes a place under the fallback name, the fifth is
    // over the limit of four, and no newline follows the last record.
    const std::vector<Entry> entries = {{"aaaa1111", "One"},
                                        {"BBBB2222", "Two\tPhone"},
                                        {"cccc-3333", ""},
                                        {"DDDD4444", "Four"},
                                        {"EEEE5555", "Five"}};
    EXPECT_EQ(QVPhoneIdentity::encodePhoneList(entries),
              "AAAA1111\tOne\nBBBB2222\tTwo Phone\nCCCC-3333\tiPhone\nDDDD4444\tFour");
}

TEST(QVPhoneIdentityTest, EncodeOfEmptyListIsEmptyText) {
    EXPECT_EQ(QVPhoneIdentity::encodePhoneList({}), "");
}

TEST(QVPhoneIdentityTest, EncodeLeavesOutSerialsThatWouldBreakTheRecordStructure) {
    // Written as it stands, the first serial would read back as two records, AAAA1111 named Fake
    // and BBBB2222 named Evil. Such an entry is left out whole, not repaired.
    const std::vector<Entry> entries = {{"AAAA1111\tFake\nBBBB2222", "Evil"},
                                        {"AAAA1111\nCCCC3333", "Evil"},
                                        {"short", "Evil"},
                                        {"DDDD4444", "Real"}};
    EXPECT_EQ(QVPhoneIdentity::encodePhoneList(entries), "DDDD4444\tReal");
}

// ---- parsing -------------------------------------------------------------------------------

struct ParseCase {
    const char* label;
    std::string text;
    std::vector<Entry> expected;
};

class ParsePhoneListTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParsePhoneListTest, Parses) {
    const ParseCase& c = GetParam();
    EXPECT_EQ(QVPhoneIdentity::parsePhoneList(c.text), c.expected) << c.label;
}

// Each record fails because of its underscore, and ends in a newline so that another record can be
// appended directly.
std::string invalidRecords(int count) {
    std::string out;
    for (int i = 0; i < count; ++i)
        out += "bad_" + std::to_string(i) + "\tX\n";
    return out;
}

// A record is split at its first TAB, so a later TAB belongs to the name and is sanitised to a
// space. The serial is checked after trimming and upper-casing, which is why a dotless i passes as
// I. Of two equal serials the first wins. Reading ends after four phones or 64 records, rejected
// ones included: 64 bad records hide the good ones behind them, while after 63 the next is still
// read. The second record of the garbage case is eight NULs, long enough for a serial but of the
// wrong characters.
INSTANTIATE_TEST_SUITE_P(
    Table, ParsePhoneListTest,
    ::testing::Values(
        ParseCase{"empty text", "", {}}, ParseCase{"only separators", "\n\n\n", {}},
        ParseCase{"lower-case serial", "abc12345\tDesk", {{"ABC12345", "Desk"}}},
        ParseCase{"7-character serial", "ABC1234\tDesk", {}},
        ParseCase{"8 and 64 characters accepted",
                  "ABCD1234\tA\n" + repeat("Z", 64) + "\tB",
                  {{"ABCD1234", "A"}, {repeat("Z", 64), "B"}}},
        ParseCase{"65 characters", repeat("Z", 65) + "\tB", {}},
        ParseCase{"underscore", "ABC_12345\tDesk", {}},
        ParseCase{"non-ASCII letter", "\u00C4BC12345\tDesk", {}},
        ParseCase{"non-ASCII digit", "ABC1234\u0663\tDesk", {}},
        ParseCase{"letter that upper-cases to ASCII", "\u0131bc12345\tDesk", {{"IBC12345", "Desk"}}},
        ParseCase{"repeat in other case", "ABC12345\tFirst\nabc12345\tSecond", {{"ABC12345", "First"}}},
        ParseCase{"record without TAB", "ABC12345", {{"ABC12345", "iPhone"}}},
        ParseCase{"further TABs stay in the name", "ABC12345\ta\tb", {{"ABC12345", "a b"}}},
        ParseCase{"serial trimmed of spaces, tabs, no-break spaces",
                  " \u00A0abc12345 \tDesk",
                  {{"ABC12345", "Desk"}}},
        ParseCase{"CR LF records",
                  "ABC12345\tDesk\r\nDEF12345\tHall\r\n",
                  {{"ABC12345", "Desk"}, {"DEF12345", "Hall"}}},
        ParseCase{"empty records do not count", "\n\nABC12345\tDesk\n\n", {{"ABC12345", "Desk"}}},
        ParseCase{"name sanitised", "ABC12345\t  \u202Eevil\u2028name  ", {{"ABC12345", "evil name"}}},
        ParseCase{"stops at four",
                  "AAAA1111\t1\nBBBB2222\t2\nCCCC3333\t3\nDDDD4444\t4\nEEEE5555\t5",
                  {{"AAAA1111", "1"}, {"BBBB2222", "2"}, {"CCCC3333", "3"}, {"DDDD4444", "4"}}},
        ParseCase{"70 records, first 64 invalid", invalidRecords(64) + repeat("GOOD1234\tX\n", 6), {}},
        ParseCase{"63 invalid then a valid one", invalidRecords(63) + "GOOD1234\tX", {{"GOOD1234", "X"}}},
        ParseCase{"garbage bytes",
                  std::string("\xff\xfe\x00\x01\x80\tx\n\x00\x00\x00\x00\x00\x00\x00\x00", 16),
                  {}},
        ParseCase{"ill-formed UTF-8 in a name", "ABC12345\tDe\xc3sk", {{"ABC12345", "De\uFFFDsk"}}},
        ParseCase{"TAB first: empty serial", "\tDesk\nABC12345\tHall", {{"ABC12345", "Hall"}}}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return "case" + std::to_string(info.index); });

TEST(QVPhoneIdentityTest, EncodeAndParseAreInverse) {
    // The round trip gives back the same entries because these are already in final form: distinct
    // upper-case serials of valid length, sanitised names and no more than four.
    const std::vector<Entry> entries = {{"00008110-001A2C3E0E91801E", "Desk iPhone"},
                                        {"ABCDEF12", "\U0001F44D\U0001F3FD Phone\u00A0X"},
                                        {"12345678", "iPhone"}};
    const std::string text = QVPhoneIdentity::encodePhoneList(entries);
    EXPECT_EQ(QVPhoneIdentity::parsePhoneList(text), entries);
    EXPECT_EQ(QVPhoneIdentity::encodePhoneList(QVPhoneIdentity::parsePhoneList(text)), text);
}

TEST(QVPhoneIdentityTest, ReEncodingParsedInputGivesCanonicalText) {
    // Empty records are skipped, abc12345 is trimmed and upper-cased, and the TAB inside the name
    // folds with its spaces into one. The dup record repeats a serial already taken and xyz is
    // shorter than 8, so one record remains.
    const std::string messy = "\n abc12345 \t  Desk \t Phone \n\nabc12345\tdup\nxyz\n";
    const std::string canonical = QVPhoneIdentity::encodePhoneList(QVPhoneIdentity::parsePhoneList(messy));
    EXPECT_EQ(canonical, "ABC12345\tDesk Phone");
    EXPECT_EQ(QVPhoneIdentity::encodePhoneList(QVPhoneIdentity::parsePhoneList(canonical)), canonical);
}

} // namespace
