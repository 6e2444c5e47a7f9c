/*
 * Turns encoded test-pattern output into the objects a decompression session takes. The encoder's
 * byte stream is cut at its start codes into bare units. Parameter sets cut this way become a
 * format description, while picture units are written with length prefixes into a block buffer
 * that a sample then wraps. Prefixes and description must agree on four bytes, otherwise unit
 * boundaries would be misread.
 */
#pragma once

// Helpers for the media tests: encoded test-pattern streams cut into NAL units and samples.

#include "platform/io/ByteOrder.h"
#include "platform/media/BlockBuffer.h"
#include "platform/media/FormatDescription.h"
#include "platform/media/SampleBuffer.h"
#include "tools/quorvi-sim/TestPatternEncoder.h"

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <vector>

namespace qv::media::teststreams {

inline std::vector<std::vector<uint8_t>> nalUnits(const std::vector<uint8_t>& annexB) {
    std::vector<std::vector<uint8_t>> units;
    size_t start = SIZE_MAX;
    auto flush = [&](size_t end) {
        // No unit is open before the first start code, so bytes ahead of it are dropped.
        if (start == SIZE_MAX) return;
        // A four-byte start code is matched at its second byte, so its first zero lands at the end
        // of the previous unit and is stripped here. The bytes 00 00 00 01 67 42 00 00 01 68 give
        // the units 67 42 and 68.
        while (end > start && annexB[end - 1] == 0)
            --end;
        if (end > start) units.emplace_back(annexB.begin() + long(start), annexB.begin() + long(end));
    };
    for (size_t i = 0; i + 3 <= annexB.size(); ++i)
        if (annexB[i] == 0 && annexB[i + 1] == 0 && annexB[i + 2] == 1) {
            flush(i);
            start = i + 3;
            i += 2;
        }
    flush(annexB.size());
    return units;
}

inline std::unique_ptr<sim::TestPatternEncoder> encoder(bool hevc, int w, int h) {
    sim::TestPatternEncoder::Options o;
    o.codec = hevc ? sim::TestPatternEncoder::Codec::hevc : sim::TestPatternEncoder::Codec::h264;
    o.width = w;
    o.height = h;
    auto made = sim::TestPatternEncoder::create(o);
    if (!made) ADD_FAILURE() << made.error();
    return std::move(made).value();
}

inline FormatDescription::Ptr describe(const sim::TestPatternEncoder& enc) {
    auto units = nalUnits(enc.parameterSets());
    std::vector<std::span<const uint8_t>> sets(units.begin(), units.end());
    auto made = enc.isHEVC() ? FormatDescription::createFromHEVCParameterSets(sets, 4)
                             : FormatDescription::createFromH264ParameterSets(sets, 4);
    if (!made) ADD_FAILURE() << "format description status " << made.error();
    return made.value();
}

// An access unit in 4-byte length-prefixed form, ready for a decompression session.
inline SampleBuffer::Ptr sample(const std::vector<uint8_t>& annexB, FormatDescription::Ptr format,
                                uint32_t timestampMs) {
    std::vector<uint8_t> bytes;
    for (const auto& u : nalUnits(annexB)) {
        io::ByteOrder::appendBigEndian(bytes, uint32_t(u.size()));
        bytes.insert(bytes.end(), u.begin(), u.end());
    }
    auto block = BlockBuffer::create(bytes.size()).value();
    EXPECT_EQ(block->replaceDataBytes(bytes, 0), status::ok);
    // The scale of 1000 makes the timestamp count milliseconds: 1500 is 1.5 seconds.
    SampleTimingInfo timing{CMTime::invalid(), CMTime::make(timestampMs, 1000), CMTime::invalid()};
    return SampleBuffer::createReady(block, format, timing, bytes.size()).value();
}

} // namespace qv::media::teststreams
