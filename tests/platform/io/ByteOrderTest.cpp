/*
 * Checks conversion between integers and bytes in both byte orders, by loading from fixed bytes,
 * appending to a vector and storing into an array. Expected bytes are written out by hand in the
 * first test, so a mistake made equally in loading and storing cannot cancel itself out.
 */
#include "platform/io/ByteOrder.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace qv::io {
namespace {

// One value and its bytes in both orders, for every width.
TEST(ByteOrderTest, StoresAndLoadsEachWidthInBothOrders) {
    const std::vector<uint8_t> big8{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    const std::vector<uint8_t> little8{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};

    EXPECT_EQ(ByteOrder::loadBigEndian<uint64_t>(big8.data()), 0x0102030405060708u);
    EXPECT_EQ(ByteOrder::loadLittleEndian<uint64_t>(little8.data()), 0x0102030405060708u);
    // Narrower loads use only the leading bytes. The first four are 01 02 03 04, which read as
    // 0x04030201 in little-endian order.
    EXPECT_EQ(ByteOrder::loadBigEndian<uint32_t>(big8.data()), 0x01020304u);
    EXPECT_EQ(ByteOrder::loadLittleEndian<uint32_t>(big8.data()), 0x04030201u);
    EXPECT_EQ(ByteOrder::loadBigEndian<uint16_t>(big8.data()), 0x0102u);
    EXPECT_EQ(ByteOrder::loadLittleEndian<uint16_t>(big8.data()), 0x0201u);
    EXPECT_EQ(ByteOrder::loadBigEndian<uint8_t>(big8.data()), 0x01u);

    std::vector<uint8_t> out;
    ByteOrder::appendBigEndian<uint64_t>(out, 0x0102030405060708u);
    EXPECT_EQ(out, big8);
    out.clear();
    ByteOrder::appendLittleEndian<uint64_t>(out, 0x0102030405060708u);
    EXPECT_EQ(out, little8);
    out.clear();
    // No clear between these calls: each append has to add behind what is there, giving 4 + 2 + 1
    // = 7 bytes.
    ByteOrder::appendBigEndian<uint32_t>(out, 0xC0DECAFE);
    ByteOrder::appendLittleEndian<uint16_t>(out, 0x1234);
    ByteOrder::appendLittleEndian<uint8_t>(out, 0x56);
    EXPECT_EQ(out, (std::vector<uint8_t>{0xC0, 0xDE, 0xCA, 0xFE, 0x34, 0x12, 0x56}));
}

// High bits survive both ways (no sign extension, nothing lost in the top byte).
TEST(ByteOrderTest, RoundTripsValuesWithTheTopBitSet) {
    // The set bits reach different bytes of the word. A load that widened bytes as signed would
    // turn 0x80 into 0xFFFFFF80.
    for (uint32_t v : {0u, 1u, 0x80u, 0x8000u, 0x80000000u, 0xFFFFFFFFu, 0xFF00FF00u}) {
        std::array<uint8_t, 4> b{};
        ByteOrder::storeBigEndian(b.data(), v);
        EXPECT_EQ(ByteOrder::loadBigEndian<uint32_t>(b.data()), v);
        ByteOrder::storeLittleEndian(b.data(), v);
        EXPECT_EQ(ByteOrder::loadLittleEndian<uint32_t>(b.data()), v);
    }
    // 2347 is 0x092B, and exchanging its two bytes gives 0x2B09, which is 11017.
    EXPECT_EQ(ByteOrder::swap16(2347), 0x2B09); // port 2347 as usbmuxd's Connect carries it
}

} // namespace
} // namespace qv::io
