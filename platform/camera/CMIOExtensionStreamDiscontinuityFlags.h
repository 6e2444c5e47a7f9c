#pragma once

#include <cstdint>

namespace qv::camera {

// Discontinuity flags of a sent or consumed sample buffer (bit set).
enum CMIOExtensionStreamDiscontinuityFlags : uint32_t {
    CMIOExtensionStreamDiscontinuityFlagNone = 0,
    CMIOExtensionStreamDiscontinuityFlagUnknown = 1u << 0,
    CMIOExtensionStreamDiscontinuityFlagTime = 1u << 1,
    CMIOExtensionStreamDiscontinuityFlagSampleDropped = 1u << 6,
};

} // namespace qv::camera
