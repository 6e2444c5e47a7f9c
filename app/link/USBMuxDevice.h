#pragma once

#include <cstdint>
#include <string>

namespace qv::link {

// One attached phone as usbmuxd reports it.
struct USBMuxDevice {
    uint32_t deviceID = 0;
    std::string serial;
    bool operator==(const USBMuxDevice&) const = default;
};

} // namespace qv::link
