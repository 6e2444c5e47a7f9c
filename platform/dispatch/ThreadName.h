#pragma once

#include "platform/dispatch/Queue.h"

#include <string>

namespace qv::dispatch {

// Names the calling thread after a queue label and applies the QoS hint. The kernel keeps 15
// characters, so the common reverse-DNS prefix ("com.lantrel.") is dropped first:
// "com.lantrel.usbmux.7" runs on a thread named "usbmux.7".
class ThreadName {
public:
    static void apply(const std::string& label, QoS qos);
    static std::string shortened(const std::string& label);
};

} // namespace qv::dispatch
