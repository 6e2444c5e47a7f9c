#pragma once

#include "platform/camera/CMIOObjectPropertyAddress.h"
#include "platform/camera/CMIOPropertyValue.h"
#include "platform/media/AttachmentMap.h"
#include "platform/media/PixelBuffer.h"
#include "platform/media/SampleBuffer.h"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace qv::camera {

// The messages of the camera service's socket (plain value types). The client speaks first
// (hello); the service answers welcome and the object model once the provider accepted the
// client, and sends the model again whenever devices or streams change.
//
// Frames (sinkBuffer from a producer, sourceFrame to a reader) carry exactly one descriptor:
// the sealed memory file holding the pixels. Every received frame is answered with a
// release (bufferReleased / frameReleased) once the receiver dropped it, so that the sender's
// pool can reuse the memory.
namespace message {

inline constexpr uint32_t kProtocolVersion = 1;

enum class Type : uint16_t {
    hello = 1,
    welcome,
    model,
    request,
    reply,
    sinkBuffer,
    bufferConsumed,
    bufferReleased,
    sourceFrame,
    frameReleased,
    streamStopped,
    propertiesChanged,
    scheduledOutput,
};

struct Hello {
    uint32_t version = kProtocolVersion;
    friend bool operator==(const Hello&, const Hello&) = default;
};

struct Welcome {
    uint32_t version = kProtocolVersion;
    friend bool operator==(const Welcome&, const Welcome&) = default;
};

struct ModelStream {
    uint32_t id = 0;
    std::string uid;
    std::string name;
    uint32_t direction = 0; // kCMIOStreamDirection...
    friend bool operator==(const ModelStream&, const ModelStream&) = default;
};

struct ModelDevice {
    uint32_t id = 0;
    std::string uid;
    std::string name;
    std::vector<ModelStream> streams;
    friend bool operator==(const ModelDevice&, const ModelDevice&) = default;
};

struct Model {
    std::vector<ModelDevice> devices;
    friend bool operator==(const Model&, const Model&) = default;
};

enum class Operation : uint8_t { has = 1, get, set, copyBufferQueue, startStream, stopStream };

// A call from a client. has/get/set address `objectId` and `address` (set carries `value`);
// copyBufferQueue addresses the stream `objectId`; startStream/stopStream the device
// `objectId` and its stream `streamId`.
struct Request {
    uint32_t requestId = 0;
    Operation operation = Operation::get;
    uint32_t objectId = 0;
    CMIOObjectPropertyAddress address;
    uint32_t streamId = 0;
    CMIOPropertyValue value;
    friend bool operator==(const Request&, const Request&) = default;
};

// The answer to a request: status, and the value (get; has: 1 or 0; copyBufferQueue: the
// queue capacity).
struct Reply {
    uint32_t requestId = 0;
    int32_t status = 0;
    CMIOPropertyValue value;
    friend bool operator==(const Reply&, const Reply&) = default;
};

// How the pixels lie in the memory file, and the sample's timing and attachments.
struct Frame {
    int32_t width = 0;
    int32_t height = 0;
    uint32_t pixelFormat = 0;
    uint64_t memorySize = 0;
    std::vector<media::PixelBuffer::Plane> planes;
    media::SampleTimingInfo timing;
    media::AttachmentMap attachments;
    friend bool operator==(const Frame& a, const Frame& b) {
        return a.width == b.width && a.height == b.height && a.pixelFormat == b.pixelFormat &&
               a.memorySize == b.memorySize && a.planes == b.planes && a.timing.duration == b.timing.duration &&
               a.timing.presentationTimeStamp == b.timing.presentationTimeStamp &&
               a.timing.decodeTimeStamp == b.timing.decodeTimeStamp && a.attachments == b.attachments;
    }
};

struct SinkBuffer {
    uint32_t streamId = 0;
    uint32_t bufferId = 0;
    Frame frame;
    friend bool operator==(const SinkBuffer&, const SinkBuffer&) = default;
};

// The extension took the buffer out of the sink's queue.
struct BufferConsumed {
    uint32_t streamId = 0;
    uint32_t bufferId = 0;
    friend bool operator==(const BufferConsumed&, const BufferConsumed&) = default;
};

// The extension dropped the buffer: its memory may be reused.
struct BufferReleased {
    uint32_t bufferId = 0;
    friend bool operator==(const BufferReleased&, const BufferReleased&) = default;
};

struct SourceFrame {
    uint32_t streamId = 0;
    uint32_t frameId = 0;
    uint32_t discontinuity = 0;
    uint64_t hostTimeNanos = 0;
    Frame frame;
    friend bool operator==(const SourceFrame&, const SourceFrame&) = default;
};

struct FrameReleased {
    uint32_t frameId = 0;
    friend bool operator==(const FrameReleased&, const FrameReleased&) = default;
};

// The service stopped a stream the client was driving or reading (its device went away).
struct StreamStopped {
    uint32_t streamId = 0;
    friend bool operator==(const StreamStopped&, const StreamStopped&) = default;
};

struct PropertiesChanged {
    uint32_t objectId = 0;
    std::vector<CMIOObjectPropertyAddress> addresses;
    friend bool operator==(const PropertiesChanged&, const PropertiesChanged&) = default;
};

struct ScheduledOutput {
    uint32_t streamId = 0;
    uint64_t sequenceNumber = 0;
    uint64_t hostTimeNanos = 0;
    friend bool operator==(const ScheduledOutput&, const ScheduledOutput&) = default;
};

} // namespace message

using CameraMessage =
    std::variant<message::Hello, message::Welcome, message::Model, message::Request, message::Reply,
                 message::SinkBuffer, message::BufferConsumed, message::BufferReleased, message::SourceFrame,
                 message::FrameReleased, message::StreamStopped, message::PropertiesChanged,
                 message::ScheduledOutput>;

} // namespace qv::camera
