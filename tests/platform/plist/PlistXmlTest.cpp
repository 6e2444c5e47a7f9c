/*
 * Checks that property list values survive being written as XML and read back, and that malformed,
 * oversized or hostile input is refused. Most inputs are a body put inside a fixed XML envelope,
 * so a case differs from a valid document only in the part under test. One sample document serves
 * both the round trip and the truncation test. The refusals run as a parameterized suite that
 * checks only that parsing fails, while a separate table pins the exact error text for a selection
 * of them.
 */
#include "platform/plist/PlistXml.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

using namespace qv::plist;

namespace {

// The body goes in unescaped and unchecked, so callers can pass broken markup on purpose. The
// document type names an external DTD but has no internal subset, the form that parsing must
// accept.
std::string wrap(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">" +
           body + "</plist>\n";
}

// Gathers the values most likely to be damaged on the way through text: both ends of the signed
// range, integers beyond it, reals that need full precision, and empty strings, data and
// containers.
PlistValue sampleDocument() {
    // The text mixes multi-byte UTF-8 with the characters XML reserves, so it comes back equal
    // only if escaping and encoding both work.
    Dictionary inner{{"Name", PlistValue("Ünïcødé — “quoted” <&> 'x'")}, {"Empty", PlistValue("")}};
    Array list{PlistValue(int64_t(-1)), PlistValue(true),         PlistValue(false),
               PlistValue(2.5),         PlistValue(Dictionary{}), PlistValue(Array{})};
    // 1 << 63 is 9223372036854775808, one more than "Max" and so the first value a signed 64-bit
    // integer cannot hold. 5e-324 is the smallest positive double; printing it with too few digits
    // or as a fixed decimal would lose it.
    return PlistValue(Dictionary{
        {"MessageType", PlistValue("Listen")},
        {"ProgName", PlistValue("QuorviMac")},
        {"kLibUSBMuxVersion", PlistValue(3)},
        {"Min", PlistValue(std::numeric_limits<int64_t>::min())},
        {"Max", PlistValue(std::numeric_limits<int64_t>::max())},
        {"BigUnsigned", PlistValue::unsignedInteger(std::numeric_limits<uint64_t>::max())},
        {"JustAboveSigned", PlistValue::unsignedInteger(uint64_t(1) << 63)},
        {"Third", PlistValue(1.0 / 3.0)},
        {"Tiny", PlistValue(5e-324)},
        {"NegativeReal", PlistValue(-1e300)},
        {"Data", PlistValue(Data{0x00, 0xFF, 0x10, 0x80, 0x7F})},
        {"EmptyData", PlistValue(Data{})},
        {"Inner", PlistValue(inner)},
        {"List", PlistValue(list)},
    });
}

} // namespace

TEST(PlistXml, RoundTripsEveryValueKind) {
    const PlistValue original = sampleDocument();
    auto xml = PlistXml::write(original);
    ASSERT_TRUE(xml.ok());
    auto back = PlistXml::parse(*xml);
    ASSERT_TRUE(back.ok()) << *xml;
    EXPECT_EQ(*back, original) << *xml;

    const Dictionary& d = *back->dictionary();
    EXPECT_TRUE(find(d, "BigUnsigned")->isUnsignedInteger());
    // integer() hands out the same 64 bits for either sign, so the cast recovers 2^64 - 1, and
    // isUnsignedInteger() is what tells that value from -1.
    EXPECT_EQ(uint64_t(*find(d, "BigUnsigned")->integer()), std::numeric_limits<uint64_t>::max());
    EXPECT_FALSE(find(d, "Min")->isUnsignedInteger());
    EXPECT_EQ(*find(d, "Min")->integer(), std::numeric_limits<int64_t>::min());
    // The text is checked as well, because a round trip alone would pass if writer and reader
    // shared the same mistake.
    EXPECT_NE(xml->find("<integer>18446744073709551615</integer>"), std::string::npos);
    EXPECT_NE(xml->find("<integer>-9223372036854775808</integer>"), std::string::npos);
}

// The unsigned mark is kept only for values that need it: 5 fits a signed integer, so both ways of
// building it compare equal, before and after a round trip.
TEST(PlistXml, SmallUnsignedIsAPlainInteger) {
    EXPECT_EQ(PlistValue::unsignedInteger(5), PlistValue(5));
    EXPECT_FALSE(PlistValue::unsignedInteger(5).isUnsignedInteger());
    auto back = PlistXml::parse(*PlistXml::write(PlistValue::unsignedInteger(5)));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, PlistValue(5));
}

TEST(PlistXml, ReadsDocumentsWrittenByOtherTools) {
    // Covers forms the round trip does not guarantee: whitespace between elements and inside the
    // data, and decimal and hexadecimal character references (&#65; is A, &#x42; is B). AAEC is
    // base64 for the bytes 0, 1, 2.
    const std::string text =
        wrap("\n<dict>\n\t<key>DeviceID</key>\n\t<integer>7</integer>\n"
             "\t<key>Escaped</key>\n\t<string>a&amp;b&lt;c&gt;&quot;&apos;&#65;&#x42;</string>\n"
             "\t<key>Flag</key><true/>\n"
             "\t<key>Bytes</key><data>\n\tAAEC\n\t</data>\n"
             "\t<key>When</key><date>2001-01-01T00:01:00Z</date>\n"
             "</dict>\n");
    auto dict = PlistXml::parseDictionary(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    ASSERT_TRUE(dict.ok());
    EXPECT_EQ(*find(*dict, "DeviceID")->integer(), 7);
    EXPECT_EQ(*find(*dict, "Escaped")->string(), "a&b<c>\"'AB");
    EXPECT_EQ(*find(*dict, "Flag")->boolean(), true);
    EXPECT_EQ(*find(*dict, "Bytes")->data(), (Data{0, 1, 2}));
    // A date is read as a real, in seconds since 2001-01-01T00:00:00Z, so one minute past midnight
    // gives 60.
    EXPECT_DOUBLE_EQ(*find(*dict, "When")->real(), 60.0);
}

TEST(PlistXml, AcceptsTrailingNulTerminator) {
    std::string text = wrap("<string>x</string>");
    // push_back makes the NUL part of the string's size, so the parser really receives it as the
    // last byte.
    text.push_back('\0');
    auto value = PlistXml::parse(text);
    ASSERT_TRUE(value);
    EXPECT_EQ(*value->string(), "x");
}

TEST(PlistXml, ParseDictionaryRequiresDictionaryRoot) {
    const std::string text = wrap("<array><string>x</string></array>");
    // Parsing the same text successfully first shows that the later refusal is due to the array
    // root and not to the markup.
    EXPECT_TRUE(PlistXml::parse(text).ok());
    EXPECT_FALSE(PlistXml::parseDictionary(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
}

TEST(PlistXml, EnforcesSizeBound) {
    const std::string text = wrap("<string>" + std::string(1000, 'a') + "</string>");
    // The bound is inclusive: a document of exactly maxBytes is read, and one byte more is
    // refused.
    EXPECT_TRUE(PlistXml::parse(text, text.size()).ok());
    EXPECT_FALSE(PlistXml::parse(text, text.size() - 1).ok());

    // The string's content alone fills the default limit, so the markup around it pushes the
    // document over.
    const std::string huge = wrap("<string>" + std::string(PlistXml::kDefaultMaxBytes, 'a') + "</string>");
    EXPECT_FALSE(PlistXml::parse(huge).ok());
}

TEST(PlistXml, RefusesEveryTruncation) {
    const std::string full = *PlistXml::write(sampleDocument());
    ASSERT_TRUE(PlistXml::parse(full));
    // Cutting anywhere before the closing tag must fail; trailing whitespace after it is harmless.
    const size_t closing = full.rfind("</plist>");
    // The cuts run from the empty document up to one that ends in "</plis", so each prefix lacks a
    // complete closing tag.
    for (size_t cut = 0; cut < closing + 7; ++cut)
        EXPECT_FALSE(PlistXml::parse(full.substr(0, cut)).ok()) << "cut at " << cut;
}

// The name becomes part of the test's name, so it must be unique and made of letters and digits.
struct BadDocument {
    const char* name;
    std::string text;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BadDocument; otherwise the parameter would be printed as raw bytes.
void PrintTo(const BadDocument& doc, std::ostream* os) {
    *os << doc.name;
}

class PlistXmlRefuses : public ::testing::TestWithParam<BadDocument> {};

TEST_P(PlistXmlRefuses, Document) {
    EXPECT_FALSE(PlistXml::parse(GetParam().text).ok());
}

namespace {

// Each entity from a1 to a9 refers ten times to the one before. Expanding a9 would give 10^9
// copies of "lol", about 3 GB, from a document of well under a kilobyte.
std::string billionLaughs() {
    std::string s = "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [\n<!ENTITY a0 \"lol\">\n";
    for (int i = 1; i < 10; ++i) {
        s += "<!ENTITY a" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k)
            s += "&a" + std::to_string(i - 1) + ";";
        s += "\">\n";
    }
    s += "]>\n<plist version=\"1.0\"><string>&a9;</string></plist>";
    return s;
}

// The tags are balanced, so for a large depth the nesting is the only reason to refuse the result.
std::string deepArrays(int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i)
        s += "<array>";
    for (int i = 0; i < depth; ++i)
        s += "</array>";
    return wrap(s);
}

} // namespace

// The two overflow cases sit one step outside the accepted range: 18446744073709551616 is 2^64,
// and -9223372036854775809 is one below the signed minimum. The bytes C0 AF are an overlong
// encoding of "/", and D800 is half of a surrogate pair, not a character.
INSTANTIATE_TEST_SUITE_P(
    Malformed, PlistXmlRefuses,
    ::testing::Values(BadDocument{"Empty", ""}, BadDocument{"NotXml", "hello"},
                      BadDocument{"WrongRoot", "<?xml version=\"1.0\"?><html><body/></html>"},
                      BadDocument{"UnclosedString", wrap("<string>abc")},
                      BadDocument{"MismatchedTags", wrap("<dict><key>a</key><string>b</integer></dict>")},
                      BadDocument{"BadInteger", wrap("<integer>12ab</integer>")},
                      BadDocument{"BadBase64", wrap("<data>!!!!</data>")},
                      BadDocument{"IntegerOverflow", wrap("<integer>18446744073709551616</integer>")},
                      BadDocument{"NegativeOverflow", wrap("<integer>-9223372036854775809</integer>")},
                      BadDocument{"EmptyInteger", wrap("<integer></integer>")},
                      BadDocument{"UnknownEntity", wrap("<string>&foo;</string>")},
                      BadDocument{"NulReference", wrap("<string>&#0;</string>")},
                      BadDocument{"SurrogateReference", wrap("<string>&#xD800;</string>")},
                      BadDocument{"EntityBomb", billionLaughs()},
                      BadDocument{"InternalSubset", "<!DOCTYPE plist [ ]>" + wrap("<true/>")},
                      BadDocument{"EntityWithoutSubset", "<!ENTITY x \"y\">" + wrap("<true/>")},
                      BadDocument{"ExternalEntity",
                                  "<!DOCTYPE plist [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" +
                                      wrap("<string>&x;</string>")},
                      BadDocument{"InvalidUtf8", wrap("<string>\xff\xfe</string>")},
                      BadDocument{"OverlongUtf8", wrap("<string>\xc0\xaf</string>")},
                      BadDocument{"TruncatedUtf8", wrap("<string>\xe2\x80</string>")},
                      BadDocument{"EmbeddedNul", wrap(std::string("<string>a\0b</string>", 18))},
                      BadDocument{"TooDeep", deepArrays(100000)}),
    [](const ::testing::TestParamInfo<BadDocument>& info) { return std::string(info.param.name); });

// Where a document breaks several rules, the expected text also fixes which is reported: the
// entity bomb is refused for its internal subset, before its entity declarations.
TEST(PlistXml, ARefusalSaysWhy) {
    const struct {
        std::string text;
        size_t maxBytes;
        std::string error;
    } cases[] = {
        {"", PlistXml::kDefaultMaxBytes, "property list refused: empty document"},
        {wrap("<true/>"), 10, "property list refused: " + std::to_string(wrap("<true/>").size()) + " bytes, more than 10"},
        {billionLaughs(), PlistXml::kDefaultMaxBytes, "property list refused: a DOCTYPE internal subset"},
        {"<!ENTITY x \"y\">" + wrap("<true/>"), PlistXml::kDefaultMaxBytes, "property list refused: an entity declaration"},
        {wrap("<integer>12ab</integer>"), PlistXml::kDefaultMaxBytes,
         "property list refused: an integer that is not a 64-bit number"},
        {deepArrays(300), PlistXml::kDefaultMaxBytes, "property list refused: nested deeper than 256 levels"},
        {wrap("<string>abc"), PlistXml::kDefaultMaxBytes, "property list refused: not a well-formed XML property list"},
        {wrap("<string>&#xD800;</string>"), PlistXml::kDefaultMaxBytes,
         "property list refused: a value of an unknown type, or text that is not valid UTF-8"},
    };
    // The assertion comes first because there is an error to read only when parsing failed. Only
    // 60 characters are shown, since some cases are long.
    for (const auto& c : cases) {
        auto parsed = PlistXml::parse(c.text, c.maxBytes);
        ASSERT_FALSE(parsed) << c.text.substr(0, 60);
        EXPECT_EQ(parsed.error(), c.error) << c.text.substr(0, 60);
    }
    const std::string array = wrap("<array/>");
    EXPECT_EQ(PlistXml::parseDictionary(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(array.data()),
                                                                 array.size()))
                  .error(),
              "property list refused: the root is not a dictionary");
}

// 64 levels lie well within the limit of 256 that the refusal message states.
TEST(PlistXml, AcceptsReasonableNesting) {
    EXPECT_TRUE(PlistXml::parse(deepArrays(64)).ok());
}

// Explicit lengths keep the NUL inside the string. XML 1.0 has no way to express U+0001, even as a
// reference, while tab, newline and carriage return are the control characters it allows.
// Dictionary keys are held to the same rule as strings.
TEST(PlistXml, WriteRefusesWhatCannotBeReadBack) {
    EXPECT_FALSE(PlistXml::write(PlistValue(std::string("a\0b", 3))));
    EXPECT_FALSE(PlistXml::write(PlistValue(std::string("\x01"))));
    EXPECT_FALSE(PlistXml::write(PlistValue(std::string("\xff"))));
    EXPECT_FALSE(PlistXml::write(PlistValue(std::numeric_limits<double>::quiet_NaN())));
    EXPECT_FALSE(PlistXml::write(PlistValue(std::numeric_limits<double>::infinity())));
    EXPECT_FALSE(PlistXml::write(PlistValue(Dictionary{{std::string("k\xff"), PlistValue(1)}})));
    EXPECT_TRUE(PlistXml::write(PlistValue(std::string("tab\tnewline\ncr\r"))));
}
