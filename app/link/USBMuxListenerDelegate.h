#pragma once

#include "app/link/USBMuxDevice.h"

#include <cstdint>

namespace qv::link {

// Receives the device listener's reports, on the main queue.
class USBMuxListenerDelegate {
public:
    virtual ~USBMuxListenerDelegate() = default;
    // A phone entered the listener's table.
    virtual void listenerDidAttach(const USBMuxDevice& device) = 0;
    // A phone left the listener's table.
    virtual void listenerDidDetach(uint32_t deviceID) = 0;
};

} // namespace qv::link
