/*
 * Hosts the test devices behind one provider and records which clients come and go. Devices are
 * kept in a map by name for the tests and are also registered with the provider, which makes them
 * visible to clients. Every device shares the extension's event log, so entries from clients,
 * devices and streams form one sequence.
 */
#include "tests/platform/camera/double/TestCameraExtension.h"

namespace qv::camera::test {

std::shared_ptr<TestCameraExtension> TestCameraExtension::create(bool echo) {
    std::shared_ptr<TestCameraExtension> e(new TestCameraExtension(echo));
    // The provider takes the extension as its source, which needs a finished shared pointer, so
    // this cannot move into the constructor.
    e->provider_ = CMIOExtensionProvider::create(e);
    return e;
}

TestCameraExtension::TestCameraExtension(bool echo) : log_(std::make_shared<TestEventLog>(echo)) {}

std::shared_ptr<TestCameraDevice> TestCameraExtension::addDevice(TestCameraDevice::Options options) {
    auto device = TestCameraDevice::create(options, log_);
    {
        std::lock_guard lock(devicesLock);
        devices_[options.name] = device;
    }
    // The provider is called outside the lock, so a callback from it may look up devices, and the
    // new one is already in the map.
    provider_->addDevice(device->device());
    return device;
}

void TestCameraExtension::removeDevice(const std::string& name) {
    std::shared_ptr<TestCameraDevice> device;
    {
        std::lock_guard lock(devicesLock);
        auto it = devices_.find(name);
        if (it == devices_.end()) return;
        // This copy keeps the device alive after the erase, for the provider call below. An
        // unknown name has returned already, with nothing changed.
        device = it->second;
        devices_.erase(it);
    }
    provider_->removeDevice(device->device());
}

std::shared_ptr<TestCameraDevice> TestCameraExtension::device(const std::string& name) const {
    std::lock_guard lock(devicesLock);
    auto it = devices_.find(name);
    return it == devices_.end() ? nullptr : it->second;
}

sys::Result<void, CMIOExtensionError>
TestCameraExtension::connectClient(const CMIOExtensionClient::Ptr& client) {
    // Every client is accepted; one without a signing identifier is logged with "?".
    log_->add("client connected pid " + std::to_string(client->pid()) + " id " + client->signingID().value_or("?"));
    return {};
}

void TestCameraExtension::disconnectClient(const CMIOExtensionClient::Ptr& client) {
    log_->add("client disconnected pid " + std::to_string(client->pid()));
}

CMIOExtensionPropertySet TestCameraExtension::availableProperties() {
    return {CMIOExtensionPropertyProviderManufacturer};
}

sys::Result<CMIOExtensionProviderProperties, CMIOExtensionError>
TestCameraExtension::providerPropertiesForProperties(const CMIOExtensionPropertySet& properties) {
    CMIOExtensionProviderProperties p;
    if (properties.count(CMIOExtensionPropertyProviderManufacturer)) p.setManufacturer(std::string("Test"));
    return p;
}

sys::Result<void, CMIOExtensionError>
TestCameraExtension::setProviderProperties(const CMIOExtensionProviderProperties&) {
    // Reports success and stores nothing, so the manufacturer stays "Test".
    return {};
}

} // namespace qv::camera::test
