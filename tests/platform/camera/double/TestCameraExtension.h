/*
 * Declares the provider side of the test camera: the object a test creates first, then fills with
 * devices and asks for its log. The provider calls the overridden methods when clients connect or
 * read properties, while the test calls the device methods, possibly from another thread.
 */
#pragma once

#include "platform/camera/CMIOExtensionProvider.h"
#include "platform/camera/CMIOExtensionProviderSource.h"
#include "platform/sys/Result.h"
#include "tests/platform/camera/double/TestCameraDevice.h"
#include "tests/platform/camera/double/TestEventLog.h"

#include <map>
#include <memory>

namespace qv::camera::test {

// A small camera extension for tests: a provider whose source logs connects and disconnects
// ("client connected pid <pid> id <signing identifier or ?>", "client disconnected pid
// <pid>"), with TestCameraDevices added and removed by name.
class TestCameraExtension : public CMIOExtensionProviderSource,
                            public std::enable_shared_from_this<TestCameraExtension> {
public:
    // The only way to get an instance, since the provider needs a shared pointer to it. The echo
    // flag goes to the event log.
    static std::shared_ptr<TestCameraExtension> create(bool echo = false);

    const std::shared_ptr<CMIOExtensionProvider>& provider() const { return provider_; }
    const std::shared_ptr<TestEventLog>& log() const { return log_; }

    std::shared_ptr<TestCameraDevice> addDevice(TestCameraDevice::Options options);
    void removeDevice(const std::string& name);
    // Null when no device has that name.
    std::shared_ptr<TestCameraDevice> device(const std::string& name) const;

    sys::Result<void, CMIOExtensionError> connectClient(const CMIOExtensionClient::Ptr& client) override;
    void disconnectClient(const CMIOExtensionClient::Ptr& client) override;
    CMIOExtensionPropertySet availableProperties() override;
    sys::Result<CMIOExtensionProviderProperties, CMIOExtensionError>
    providerPropertiesForProperties(const CMIOExtensionPropertySet& properties) override;
    sys::Result<void, CMIOExtensionError>
    setProviderProperties(const CMIOExtensionProviderProperties& p) override;

private:
    explicit TestCameraExtension(bool echo);

    // Shared with each device, which keeps it alive even beyond the extension.
    std::shared_ptr<TestEventLog> log_;
    std::shared_ptr<CMIOExtensionProvider> provider_;
    // Guards the device map only and is not held during provider calls.
    mutable std::mutex devicesLock;
    std::map<std::string, std::shared_ptr<TestCameraDevice>> devices_;
};

} // namespace qv::camera::test
