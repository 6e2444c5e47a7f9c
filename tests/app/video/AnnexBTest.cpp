#include "app/video/AnnexB.h"
#include "app/video/ParameterSets.h"

#include <gtest/gtest.h>

namespace qv::video {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies each unit out of the views that the splitter returns, so that the result can be compared
// with the expected vectors by value.
std::vector<Bytes> units(const Bytes& in) {
    std::vector<Bytes> out;
    for (auto u : AnnexB::split(in))
        out.emplace_back(u.begin(), u.end());
    return out;
}

TEST(AnnexBTest, Split) {
    struct Case {
        const char* name;
        Bytes input;
        std::vector<Bytes> expected;
    };
    const Case cases[] = {
        {"4-byte codes", {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68, 0xBB}, {{0x67, 0xAA}, {0x68, 0xBB}}},
        {"3-byte codes", {0, 0, 1, 0x65, 1, 2, 0, 0, 1, 0x41, 3}, {{0x65, 1, 2}, {0x41, 3}}},
        {"mixed", {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x65, 7}, {{0x09, 0xF0}, {0x65, 7}}},
        // 01 bytes without two zeros before them are unit data, wherever they fall.
        {"01 within units", {0, 0, 1, 0x41, 1, 0, 1, 1, 0, 0, 1, 0x42, 0, 1}, {{0x41, 1, 0, 1, 1}, {0x42, 0, 1}}},
        {"leading bytes ignored", {9, 9, 0, 0, 1, 0x41, 5}, {{0x41, 5}}},
        {"empty units skipped", {0, 0, 1, 0, 0, 1, 0x41, 5}, {{0x41, 5}}},
        {"no start code", {1, 2, 3, 4, 5, 6}, {}},
        {"shorter than 4 bytes", {0, 0, 1}, {}},
        {"start code at the very end", {0, 0, 1, 0x41, 0, 0, 1}, {{0x41}}},
        // A zero before a 3-byte code stays with the unit before (trailing_zero_8bits).
        {"zero then 4-byte code", {0, 0, 1, 0x41, 0, 0, 0, 0, 1, 0x42}, {{0x41, 0}, {0x42}}},
        // Scanning stops when fewer than 3 bytes remain: 00 00 at the end is unit data.
        {"trailing zeros", {0, 0, 1, 0x41, 7, 0, 0}, {{0x41, 7, 0, 0}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(units(c.input), c.expected) << c.name;
}

// The rule spelled out byte by byte: a 01 after two zeros ends a start code, which takes a
// third zero before them unless that zero lies before the end of the previous code.
std::vector<Bytes> referenceUnits(const Bytes& b) {
    std::vector<Bytes> out;
    if (b.size() < 4) return out;
    size_t unitStart = 0;
    bool inUnit = false;
    for (size_t p = 2; p < b.size(); ++p) {
        if (b[p] != 1 || b[p - 1] != 0 || b[p - 2] != 0 || p - 2 < unitStart) continue;
        const size_t code = p >= unitStart + 3 && b[p - 3] == 0 ? p - 3 : p - 2;
        if (inUnit && code > unitStart) out.emplace_back(b.begin() + long(unitStart), b.begin() + long(code));
        inUnit = true;
        unitStart = p + 1;
    }
    if (inUnit && b.size() > unitStart) out.emplace_back(b.begin() + long(unitStart), b.end());
    return out;
}

// Streams rich in zeros and 01 bytes, of lengths on both sides of the 16-byte steps the
// splitter scans in, split as the rule says.
TEST(AnnexBTest, SplitAgreesWithTheRuleOnRandomStreams) {
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    for (int round = 0; round < 20000; ++round) {
        Bytes in(next() % (round % 4 == 0 ? 300 : 70));
        for (auto& byte : in) {
            const uint32_t r = next() % 10;
            byte = r < 5 ? 0 : r < 7 ? 1 : uint8_t(next());
        }
        ASSERT_EQ(units(in), referenceUnits(in)) << "round " << round << ", " << in.size() << " bytes";
    }
}

TEST(AnnexBTest, KeyFrameTest) {
    struct Case {
        const char* name;
        bool hevc;
        Bytes au;
        bool key;
    };
    // The first slice decides and other units are passed over. For H.264, 0x65 & 0x1F = 5 is an
    // IDR and 0x41 gives 1, a non-IDR slice. For HEVC, (0x26 >> 1) & 0x3F = 19, 0x28 gives 20 and
    // 0x2A gives 21, which all count as key frames; 0x2C gives 22, which does not.
    const Case cases[] = {
        {"H.264 IDR", false, {0, 0, 0, 1, 0x65, 0x88}, true},
        {"H.264 non-IDR", false, {0, 0, 1, 0x41, 0x9A}, false},
        {"H.264 AUD, SEI, then IDR", false, {0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x06, 5, 0, 0, 1, 0x65, 1}, true},
        {"H.264 non-IDR before IDR stops the scan", false, {0, 0, 1, 0x41, 1, 0, 0, 1, 0x65, 1}, false},
        {"H.264 no slice", false, {0, 0, 1, 0x06, 5, 4}, false},
        {"H.264 too short", false, {0, 1, 0x65}, false},
        {"HEVC IDR_W_RADL", true, {0, 0, 0, 1, 0x26, 0x01, 0xAF}, true},
        {"HEVC CRA", true, {0, 0, 1, 0x2A, 0x01, 0xAF}, true},
        {"HEVC TRAIL_R", true, {0, 0, 1, 0x02, 0x01, 0xD0}, false},
        {"HEVC VPS/SEI first, then IDR_N_LP",
         true,
         {0, 0, 1, 0x40, 0x01, 0x0C, 0, 0, 1, 0x4E, 0x01, 5, 0, 0, 1, 0x28, 0x01, 0xAF},
         true},
        {"HEVC AUD then TRAIL", true, {0, 0, 1, 0x46, 0x01, 0x50, 0, 0, 1, 0x02, 0x01, 0xD0}, false},
        {"HEVC slice header byte of type 22 is no key frame",
         true,
         {0, 0, 1, 0x2C, 0x01, 0, 0, 1, 0x02, 1},
         false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AnnexB::containsKeyFrame(c.au, c.hevc), c.key) << c.name;
}

TEST(ParameterSetsTest, LaterUnitsReplaceEarlierOnesAndOthersAreIgnored) {
    // Types 7, 7, 8 and 6: the second SPS replaces the first, and the SEI unit is left out.
    const Bytes config{0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x67, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 1, 0x06, 4};
    auto sets = ParameterSets::pick(AnnexB::split(config), false);
    EXPECT_EQ(sets.sps, (Bytes{0x67, 2}));
    EXPECT_EQ(sets.pps, (Bytes{0x68, 3}));
    EXPECT_FALSE(sets.vps);

    // Read as HEVC the types are 32, 33, 34 and, for 0x67, 51, which is no parameter set. Read as
    // H.264 the same first bytes give 0, 2, 4 and 7, so only the last one is picked.
    const Bytes hevc{0, 0, 1, 0x40, 0x01, 1, 0, 0, 1, 0x42, 0x01, 2,
                     0, 0, 1, 0x44, 0x01, 3, 0, 0, 1, 0x67, 9};
    auto h = ParameterSets::pick(AnnexB::split(hevc), true);
    EXPECT_EQ(h.vps, (Bytes{0x40, 0x01, 1}));
    EXPECT_EQ(h.sps, (Bytes{0x42, 0x01, 2}));
    EXPECT_EQ(h.pps, (Bytes{0x44, 0x01, 3}));
    // The same HEVC message read as H.264 holds only the trailing SPS-typed unit.
    auto asH264 = ParameterSets::pick(AnnexB::split(hevc), false);
    EXPECT_EQ(asH264.sps, (Bytes{0x67, 9}));
    EXPECT_FALSE(asH264.pps);
}

} // namespace
} // namespace qv::video
