#include "platform/camera/WireReader.h"

#include <cmath>
#include <cstring>

namespace qv::camera {

double WireReader::f64() {
    const uint64_t bits = get<uint64_t>();
    double v = 0;
    std::memcpy(&v, &bits, sizeof v);
    // No value of the protocol is NaN or infinite; a NaN would also pass every range check.
    if (!std::isfinite(v)) {
        failed_ = true;
        return 0;
    }
    return v;
}

std::string WireReader::text(size_t maxLength) {
    const uint32_t length = u32();
    if (failed_ || length > maxLength || data_.size() - offset_ < length) {
        failed_ = true;
        return {};
    }
    std::string s(reinterpret_cast<const char*>(data_.data() + offset_), length);
    offset_ += length;
    return s;
}

uint32_t WireReader::count(uint32_t max) {
    const uint32_t n = u32();
    if (n > max) {
        failed_ = true;
        return 0;
    }
    return n;
}

bool WireReader::boolean() {
    const uint8_t v = u8();
    if (v > 1) failed_ = true;
    return v == 1;
}

} // namespace qv::camera
