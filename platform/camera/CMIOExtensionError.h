#pragma once

#include <string>

namespace qv::camera {

// The domain of the errors the camera interface itself reports.
inline constexpr const char* kCMIOExtensionErrorDomain = "CMIOExtensionErrorDomain";

// The codes of the errors the camera interface reports, in kCMIOExtensionErrorDomain. The
// numbers appear in log lines: they never change.
enum class CMIOExtensionErrorCode : int {
    serviceLocked = 1,             // another process serves the camera socket
    cannotListen = 2,              // the socket's path cannot be cleared or listened on
    clientDisconnected = 3,        // the producer feeding a sink went away
    notStreamingIntoSink = 4,      // a consume from a client that does not feed the sink
    tooManyConsumeRequests = 5,    // a sink's consume requests waiting at once
    notPublishedSink = 6,          // consume on a stream that is no published sink
    notPublishedSource = 7,        // a local reader on a stream that is no published source
    noStream = 10,                 // addStream without a stream
    streamHasDevice = 11,          // the stream already belongs to a device
    streamNotInDevice = 12,        // removeStream of a stream the device does not have
    noDevice = 20,                 // addDevice without a device
    deviceAlreadyPublished = 21,   // the device is published already
    deviceNotPublished = 22,       // removeDevice of a device this provider does not publish
    noSocketPath = 23,             // the camera socket's path cannot be worked out
    noProvider = 24,               // startService without a provider
    serviceAlreadyRunning = 25,    // startService twice
};

// An error reported by or to the extension interface: a domain, a code and a description
// for log lines. Plain value type.
struct CMIOExtensionError {
    std::string domain;
    int code = 0;
    std::string description;

    // One of the camera interface's own errors.
    static CMIOExtensionError camera(CMIOExtensionErrorCode code, std::string description) {
        return {kCMIOExtensionErrorDomain, static_cast<int>(code), std::move(description)};
    }

    friend bool operator==(const CMIOExtensionError&, const CMIOExtensionError&) = default;
};

} // namespace qv::camera
