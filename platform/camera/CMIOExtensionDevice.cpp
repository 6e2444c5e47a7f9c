/*
 * Keeps one camera's identity and its list of streams, and passes changes on to the camera
 * service. streamsLock guards both the list and the weak link to the service, which the provider
 * sets and clears through setService. A change is made under the lock, and the service is told
 * only after the lock is released. While no service is linked, stream changes are still recorded
 * but nobody is told.
 */
#include "platform/camera/CMIOExtensionDevice.h"

#include "platform/camera/CameraService.h"
#include "platform/camera/ObjectIdentifiers.h"
#include "platform/camera/ObjectPropertyAccess.h"

#include <algorithm>

namespace qv::camera {

std::shared_ptr<CMIOExtensionDevice> CMIOExtensionDevice::create(std::string localizedName, std::string deviceID,
                                                                 std::optional<std::string> legacyDeviceID,
                                                                 std::weak_ptr<CMIOExtensionDeviceSource> source) {
    return std::shared_ptr<CMIOExtensionDevice>(new CMIOExtensionDevice(
        std::move(localizedName), std::move(deviceID), std::move(legacyDeviceID), std::move(source)));
}

// The object identifier is taken once here and is const, so the device keeps the same number when
// the service is stopped and started again.
CMIOExtensionDevice::CMIOExtensionDevice(std::string localizedName, std::string deviceID,
                                         std::optional<std::string> legacyDeviceID,
                                         std::weak_ptr<CMIOExtensionDeviceSource> source)
    : localizedName_(std::move(localizedName)), deviceID_(std::move(deviceID)),
      legacyDeviceID_(std::move(legacyDeviceID)), source_(std::move(source)), objectID_(ObjectIdentifiers::next()) {}

sys::Result<void, CMIOExtensionError>
CMIOExtensionDevice::addStream(const std::shared_ptr<CMIOExtensionStream>& stream) {
    if (!stream)
        return sys::Failure(CMIOExtensionError::camera(CMIOExtensionErrorCode::noStream, "no stream"));
    std::shared_ptr<CameraService> service;
    {
        dispatch::MutexLocker lock(streamsLock);
        // A device that was destroyed leaves only an expired link, for which device() gives null,
        // so its former stream can be added again. Adding a stream twice to the same device also
        // fails here.
        if (stream->device())
            return sys::Failure(CMIOExtensionError::camera(CMIOExtensionErrorCode::streamHasDevice,
                                                           "stream already belongs to a device"));
        // Weak, because streams_ owns the stream: a strong link back would keep both alive for
        // good.
        stream->setDevice(weak_from_this());
        streams_.push_back(stream);
        service = service_.lock();
    }
    if (service) service->devicesChanged();
    return {};
}

sys::Result<void, CMIOExtensionError>
CMIOExtensionDevice::removeStream(const std::shared_ptr<CMIOExtensionStream>& stream) {
    std::shared_ptr<CameraService> service;
    {
        dispatch::MutexLocker lock(streamsLock);
        // A null stream fails here too: addStream never stores one, so the search finds nothing.
        auto it = std::find(streams_.begin(), streams_.end(), stream);
        if (it == streams_.end())
            return sys::Failure(CMIOExtensionError::camera(CMIOExtensionErrorCode::streamNotInDevice,
                                                           "stream is not part of this device"));
        streams_.erase(it);
        stream->setDevice({});
        service = service_.lock();
    }
    if (service) service->devicesChanged();
    return {};
}

std::vector<std::shared_ptr<CMIOExtensionStream>> CMIOExtensionDevice::streams() const {
    dispatch::MutexLocker lock(streamsLock);
    return streams_;
}

void CMIOExtensionDevice::notifyPropertiesChanged(
    const std::map<CMIOExtensionProperty, CMIOExtensionPropertyState>& properties) {
    // Only the keys go on to the service; the new values in the map are not used.
    CMIOExtensionPropertySet keys;
    for (const auto& [key, state] : properties)
        keys.insert(key);
    if (auto service = this->service()) service->propertiesChanged(objectID_, ObjectPropertyAccess::addresses(keys));
}

void CMIOExtensionDevice::setService(std::weak_ptr<CameraService> service) {
    dispatch::MutexLocker lock(streamsLock);
    service_ = std::move(service);
}

std::shared_ptr<CameraService> CMIOExtensionDevice::service() const {
    dispatch::MutexLocker lock(streamsLock);
    return service_.lock();
}

} // namespace qv::camera
