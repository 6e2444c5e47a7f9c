#include "platform/camera/WireMessage.h"

namespace qv::camera {

std::vector<uint8_t> WireMessage::frame() const {
    std::vector<uint8_t> out;
    out.reserve(kHeaderSize + payload.size());
    const uint32_t length = uint32_t(payload.size());
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(length >> (8 * i)));
    out.push_back(uint8_t(type));
    out.push_back(uint8_t(type >> 8));
    out.push_back(uint8_t(fds.size()));
    out.push_back(0);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

} // namespace qv::camera
