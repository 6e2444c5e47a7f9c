#pragma once

#include "platform/camera/CameraMessage.h"
#include "platform/camera/WireMessage.h"
#include "platform/sys/Result.h"

#include <string>

namespace qv::camera {

// The payloads of the camera service's messages (the header is drawn above MessageFramer).
// Numbers are little-endian, i32/i64 two's complement, f64 IEEE 754 binary64; offsets are from
// the start of the payload, "+n" from the start of the part they are in; a part marked "..."
// has the length its counts and texts give.
//
//   text       +0 length u32 | +4 bytes (length, UTF-8, no terminator)
//   address    +0 selector u32 | +4 scope u32 | +8 element u32                      (12 bytes)
//   time       +0 value i64 | +8 timescale i32 | +12 valid u8 (0 or 1)             (13 bytes)
//   value      +0 kind u8, then by kind: 0 none: nothing | 1 u32: +1 u32 | 2 f64: +1 f64 |
//              3 text: +1 text | 4 object ids: +1 count u32, +5 count × u32 |
//              5 formats: +1 count u32, then per format: +0 codec u32 | +4 width i32 |
//                +8 height i32 | +12 min duration time | +25 max duration time |
//                +38 count u32 | +42 count × time
//   frame      +0 width i32 | +4 height i32 | +8 pixel format u32 | +12 memory size u64 |
//              +20 plane count u32 | +24 per plane (24 bytes): +0 offset u64 | +8 bytes per
//              row u64 | +16 width i32 | +20 height i32 | then duration time, presentation
//              time, decode time | attachment count u32 | per attachment: key text |
//              propagate u8 | kind u8 (0 text, 1 i64, 2 f64, 3 bool u8) | the value
//
//   type  message             payload
//    1    hello               0 version u32                                         (4 bytes)
//    2    welcome             0 version u32                                         (4 bytes)
//    3    model               0 device count u32 | 4 per device: +0 id u32 | +4 uid text |
//                               name text | stream count u32 | per stream: id u32 | uid text |
//                               name text | direction u32 (0 source, 1 sink)
//    4    request             0 request id u32 | 4 operation u8 (1 has, 2 get, 3 set, 4 copy
//                               buffer queue, 5 start stream, 6 stop stream) | 5 object id u32 |
//                               9 address | 21 stream id u32 | 25 value
//    5    reply               0 request id u32 | 4 status i32 | 8 value
//    6    sinkBuffer          0 stream id u32 | 4 buffer id u32 | 8 frame        (+ 1 descriptor)
//    7    bufferConsumed      0 stream id u32 | 4 buffer id u32                     (8 bytes)
//    8    bufferReleased      0 buffer id u32                                       (4 bytes)
//    9    sourceFrame         0 stream id u32 | 4 frame id u32 | 8 discontinuity u32 |
//                               12 host time ns u64 | 20 frame                  (+ 1 descriptor)
//   10    frameReleased       0 frame id u32                                        (4 bytes)
//   11    streamStopped       0 stream id u32                                       (4 bytes)
//   12    propertiesChanged   0 object id u32 | 4 address count u32 | 8 count × address
//   13    scheduledOutput     0 stream id u32 | 4 sequence number u64 | 12 host time ns u64
//                                                                                   (20 bytes)
//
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
