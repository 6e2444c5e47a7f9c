#pragma once

#include <cstdint>

namespace qv::camera {

// Tells a sink's client that the buffer with this sequence number was output at this host
// time (nanoseconds of the host clock). Plain value type.
struct CMIOExtensionScheduledOutput {
    uint64_t sequenceNumber = 0;
    uint64_t hostTimeInNanoseconds = 0;
};

} // namespace qv::camera
