/*
 * Checks how PhoneStatus reads two things out of a phone's status text: its digital crop and its
 * AE/AF lock. Both readers take the raw text and return an optional, so a missing key, an unusable
 * type or text that is no JSON object yields nullopt, not a made-up value. The crop cases run from
 * one table, the lock cases inline.
 */
#include "app/ui/model/PhoneStatus.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using qv::ui::DigitalCrop;
using qv::ui::PhoneStatus;

namespace {

struct CropCase {
    const char* label;
    std::string payload;
    std::optional<DigitalCrop> expected;
};

class ReadPhoneCropTest : public ::testing::TestWithParam<CropCase> {};

TEST_P(ReadPhoneCropTest, Reads) {
    const CropCase& c = GetParam();
    // The table has no name generator, so gtest numbers its tests; the label tells which case
    // failed.
    EXPECT_EQ(PhoneStatus::readPhoneCrop(c.payload), c.expected) << c.label;
}

// At zoom z the crop spans 1/z of the frame, so its centre stays within 0.5/z and 1 - 0.5/z. Zoom
// 2 turns dcx 0 into 0.25; zoom 4 turns dcx 1 into 0.875 and dcy 0 into 0.125.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadPhoneCropTest,
    ::testing::Values(
        CropCase{"no dcrop", R"({"dzoom":2})", std::nullopt},
        CropCase{"dcrop false", R"({"dcrop":false,"dzoom":2})", std::nullopt},
        CropCase{"dcrop zero", R"({"dcrop":0})", std::nullopt},
        CropCase{"dcrop as text", R"({"dcrop":"true"})", std::nullopt},
        CropCase{"empty object", "{}", std::nullopt}, CropCase{"not JSON", "dcrop", std::nullopt},
        CropCase{"array", R"([{"dcrop":true}])", std::nullopt},
        CropCase{"dcrop alone gives identity", R"({"dcrop":true})", DigitalCrop::identity()},
        CropCase{"dcrop as number", R"({"dcrop":1,"dzoom":2,"dcx":0.3,"dcy":0.6})", DigitalCrop{2, 0.3, 0.6}},
        CropCase{"zoom above 4", R"({"dcrop":true,"dzoom":10})", DigitalCrop{4, 0.5, 0.5}},
        CropCase{"centre pulled inside", R"({"dcrop":true,"dzoom":2,"dcx":0})", DigitalCrop{2, 0.25, 0.5}},
        CropCase{"wrong-typed values take defaults", R"({"dcrop":true,"dzoom":"2","dcx":null,"dcy":[1]})",
                 DigitalCrop::identity()},
        CropCase{"integer values", R"({"dcrop":true,"dzoom":4,"dcx":1,"dcy":0})",
                 DigitalCrop{4, 0.875, 0.125}}));

// A number counts as true unless it is zero, while text, even "1", counts as no answer.
TEST(PhoneStatusTest, ReadAEAFLockedForTheSession) {
    EXPECT_EQ(PhoneStatus::readAEAFLocked(R"({"aeafLocked":true})"), true);
    EXPECT_EQ(PhoneStatus::readAEAFLocked(R"({"aeafLocked":2})"), true);
    EXPECT_EQ(PhoneStatus::readAEAFLocked(R"({"aeafLocked":0})"), false);
    EXPECT_EQ(PhoneStatus::readAEAFLocked(R"({"aeafLocked":"1"})"), std::nullopt);
    EXPECT_EQ(PhoneStatus::readAEAFLocked(R"({})"), std::nullopt);
    EXPECT_EQ(PhoneStatus::readAEAFLocked(R"(true)"), std::nullopt);
}

} // namespace
