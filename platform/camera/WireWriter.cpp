/*
 * Encodes a real as its 64-bit pattern and a text as its byte count and bytes, without a
 * terminator.
 */
#include "platform/camera/WireWriter.h"

#include <cstring>

namespace qv::camera {

void WireWriter::f64(double v) {
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    u64(bits);
}

void WireWriter::text(std::string_view v) {
    u32(uint32_t(v.size()));
    bytes_.insert(bytes_.end(), v.begin(), v.end());
}

} // namespace qv::camera
