#pragma once

#include "platform/camera/CMIOExtensionStream.h"
#include "platform/camera/CMIOExtensionStreamSource.h"
#include "platform/sys/Result.h"
#include "tests/platform/camera/double/TestEventLog.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qv::camera::test {

// A stream source of the test extension. Sources are always authorized; sinks authorize the
// clients whose signing identifier is `allowedSinkClient` (any client when absent). Start and
// stop are logged ("source started <device>", "sink started <device> by <id>", ...); what
// the stream does on start and stop is its device's business (onStart/onStop).
class TestCameraStream : public CMIOExtensionStreamSource, public std::enable_shared_from_this<TestCameraStream> {
public:
    struct Options {
        std::string deviceName;
        std::string name;
        std::string uid;
        CMIOExtensionStream::Direction direction = CMIOExtensionStream::Direction::source;
        std::optional<std::string> allowedSinkClient;
        int64_t sinkQueueSize = 8;
    };

    static std::shared_ptr<TestCameraStream> create(Options options, std::shared_ptr<TestEventLog> log);

    const std::shared_ptr<CMIOExtensionStream>& stream() const { return stream_; }
    // The client that was authorized last (sinks).
    CMIOExtensionClient::Ptr authorizedClient() const;

    std::function<void(CMIOExtensionClient::Ptr)> onStart;
    std::function<void()> onStop;

    std::vector<CMIOExtensionStreamFormat> formats() override;
    CMIOExtensionPropertySet availableProperties() override;
    sys::Result<CMIOExtensionStreamProperties, CMIOExtensionError>
    streamPropertiesForProperties(const CMIOExtensionPropertySet& properties) override;
    sys::Result<void, CMIOExtensionError>
    setStreamProperties(const CMIOExtensionStreamProperties& p) override;
    bool authorizedToStartStreamForClient(const CMIOExtensionClient::Ptr& client) override;
    sys::Result<void, CMIOExtensionError> startStream() override;
    sys::Result<void, CMIOExtensionError> stopStream() override;

private:
    TestCameraStream(Options options, std::shared_ptr<TestEventLog> log);

    const Options options_;
    const std::shared_ptr<TestEventLog> log_;
    std::shared_ptr<CMIOExtensionStream> stream_;
    // Client queue only (read from tests after waiting for a log line).
    mutable std::mutex stateLock;
    CMIOExtensionClient::Ptr client_;
    int64_t activeFormat_ = 0;
    media::CMTime frameDuration_ = media::CMTime::make(1, 30);
};

} // namespace qv::camera::test
