#pragma once

#include "platform/camera/CameraMessage.h"
#include "platform/camera/WireMessage.h"
#include "platform/sys/Result.h"

#include <string>

namespace qv::camera {

// Encodes and decodes the camera service's messages. Decoding trusts nothing: every count,
// length and enumeration is bounded, a message must be read to its last byte, and the
// number of descriptors must be what its type carries (one for frames, none otherwise).
class CameraMessageCodec {
public:
    // Bounds of decoded values.
    static constexpr size_t kMaxText = 60 * 1024;
    static constexpr size_t kMaxNameText = 1024;
    static constexpr uint32_t kMaxDevices = 64;
    static constexpr uint32_t kMaxStreamsPerDevice = 16;
    static constexpr uint32_t kMaxObjectIds = 4096;
    static constexpr uint32_t kMaxFormats = 64;
    static constexpr uint32_t kMaxFrameDurations = 16;
    static constexpr uint32_t kMaxPlanes = 3;
    static constexpr uint32_t kMaxAttachments = 16;
    static constexpr uint32_t kMaxAddresses = 64;
    static constexpr uint64_t kMaxFrameMemory = 256ull * 1024 * 1024;

    // The message without descriptors (the caller adds them).
    static WireMessage encode(const CameraMessage& message);
    // The message, or the reason it is malformed.
    static sys::Result<CameraMessage> decode(const WireMessage& wire);

    // Name of a message type for log lines ("sinkBuffer"); "type <n>" for unknown ones.
    static std::string typeName(uint16_t type);
};

} // namespace qv::camera
