#pragma once

#include "platform/camera/CMIOExtensionDevice.h"
#include "platform/camera/CMIOExtensionDeviceSource.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/sys/Result.h"
#include "tests/platform/camera/double/TestCameraStream.h"
#include "tests/platform/camera/double/TestEventLog.h"

#include <atomic>
#include <memory>
#include <string>

namespace qv::camera::test {

// A device of the test extension: a source stream "<name> Video", a sink stream "<name> Sink",
// transport 'usb ', model "Test Model" and a writable text property 'qvdl'. While its sink
// runs it consumes every buffer the client enqueues (logging "consumed <name> <sequence>
// <w>x<h> <first luma byte>"), reports it output, and sends it on unchanged through its source
// stream. Work runs on its own state queue.
class TestCameraDevice : public CMIOExtensionDeviceSource, public std::enable_shared_from_this<TestCameraDevice> {
public:
    struct Options {
        std::string name;
        std::string uid;
        std::optional<std::string> allowedSinkClient;
        // Pause before each consume request (a slow extension).
        std::chrono::milliseconds consumeDelay{0};
    };

    static std::shared_ptr<TestCameraDevice> create(Options options, std::shared_ptr<TestEventLog> log);

    const std::shared_ptr<CMIOExtensionDevice>& device() const { return device_; }
    const std::shared_ptr<TestCameraStream>& sourceStream() const { return source_; }
    const std::shared_ptr<TestCameraStream>& sinkStream() const { return sink_; }
    const std::string& name() const { return options_.name; }
    std::string phoneList() const;
    uint64_t consumed() const { return consumed_.load(); }

    CMIOExtensionPropertySet availableProperties() override;
    sys::Result<CMIOExtensionDeviceProperties, CMIOExtensionError>
    devicePropertiesForProperties(const CMIOExtensionPropertySet& properties) override;
    sys::Result<void, CMIOExtensionError>
    setDeviceProperties(const CMIOExtensionDeviceProperties& p) override;

private:
    TestCameraDevice(Options options, std::shared_ptr<TestEventLog> log);
    void requestNext(); // state queue

    const Options options_;
    const std::shared_ptr<TestEventLog> log_;
    std::shared_ptr<dispatch::SerialQueue> state_;
    std::shared_ptr<CMIOExtensionDevice> device_;
    std::shared_ptr<TestCameraStream> source_;
    std::shared_ptr<TestCameraStream> sink_;
    std::atomic<uint64_t> consumed_{0};

    // State queue.
    CMIOExtensionClient::Ptr sinkClient_;
    bool sinkRunning_ = false;

    mutable std::mutex phoneListLock;
    std::string phoneList_;
};

} // namespace qv::camera::test
