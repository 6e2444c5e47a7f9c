#pragma once

#include "platform/camera/CMIOExtensionDeviceSource.h"
#include "platform/camera/CMIOExtensionError.h"
#include "platform/camera/CMIOExtensionProperty.h"
#include "platform/camera/CMIOExtensionPropertyState.h"
#include "platform/camera/CMIOExtensionStream.h"
#include "platform/dispatch/Mutex.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::camera {

class CameraService;

// One camera a provider publishes: a name, a unique identifier, its streams and properties
// (answered by its source, which it refers to weakly: the source owns the device).
//
// Threads: every method may be called from any thread.
class CMIOExtensionDevice : public std::enable_shared_from_this<CMIOExtensionDevice> {
public:
    static std::shared_ptr<CMIOExtensionDevice> create(std::string localizedName, std::string deviceID,
                                                       std::optional<std::string> legacyDeviceID,
                                                       std::weak_ptr<CMIOExtensionDeviceSource> source);

    const std::string& localizedName() const { return localizedName_; }
    // The device's unique identifier (UUID text): what applications read as its UID.
    const std::string& deviceID() const { return deviceID_; }
    const std::optional<std::string>& legacyDeviceID() const { return legacyDeviceID_; }
    std::shared_ptr<CMIOExtensionDeviceSource> source() const { return source_.lock(); }
    CMIOObjectID objectID() const { return objectID_; }

    // Errors: the stream is already part of a device, or (remove) not part of this one.
    sys::Result<void, CMIOExtensionError> addStream(const std::shared_ptr<CMIOExtensionStream>& stream);
    sys::Result<void, CMIOExtensionError> removeStream(const std::shared_ptr<CMIOExtensionStream>& stream);
    std::vector<std::shared_ptr<CMIOExtensionStream>> streams() const;

    // Tells applications listening to these properties that they changed.
    void notifyPropertiesChanged(const std::map<CMIOExtensionProperty, CMIOExtensionPropertyState>& properties);

private:
    friend class CMIOExtensionProvider;
    friend class CMIOExtensionStream;
    CMIOExtensionDevice(std::string localizedName, std::string deviceID, std::optional<std::string> legacyDeviceID,
                        std::weak_ptr<CMIOExtensionDeviceSource> source);
    void setService(std::weak_ptr<CameraService> service);
    std::shared_ptr<CameraService> service() const;

    const std::string localizedName_;
    const std::string deviceID_;
    const std::optional<std::string> legacyDeviceID_;
    const std::weak_ptr<CMIOExtensionDeviceSource> source_;
    const CMIOObjectID objectID_;

    mutable dispatch::Mutex streamsLock;
    std::vector<std::shared_ptr<CMIOExtensionStream>> streams_ GUARDED_BY(streamsLock);
    std::weak_ptr<CameraService> service_ GUARDED_BY(streamsLock);
};

} // namespace qv::camera
