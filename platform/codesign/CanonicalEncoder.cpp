/*
 * Appends items to one growing buffer, behind a NUL-terminated label; the methods return the
 * encoder so that calls chain in the order the bytes must have.
 */
#include "platform/codesign/CanonicalEncoder.h"

#include "platform/io/ByteOrder.h"

namespace qv::codesign {

CanonicalEncoder::CanonicalEncoder(std::string_view label) {
    out_.insert(out_.end(), label.begin(), label.end());
    out_.push_back(0);
}

CanonicalEncoder& CanonicalEncoder::count(uint32_t n) {
    io::ByteOrder::appendBigEndian(out_, n);
    return *this;
}

CanonicalEncoder& CanonicalEncoder::text(std::string_view s) {
    // text("AB") appends 00 00 00 02 41 42.
    count(static_cast<uint32_t>(s.size()));
    out_.insert(out_.end(), s.begin(), s.end());
    return *this;
}

CanonicalEncoder& CanonicalEncoder::bytes(std::span<const uint8_t> b) {
    count(static_cast<uint32_t>(b.size()));
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
}

// Written as one raw byte without a length, since its size is fixed.
CanonicalEncoder& CanonicalEncoder::tag(uint8_t t) {
    out_.push_back(t);
    return *this;
}

} // namespace qv::codesign
