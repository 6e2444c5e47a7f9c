#pragma once

#include "platform/camera/CMIOHardware.h"
#include "platform/log/Logger.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::feed {

// Looks up the camera extension's devices and sink streams through the camera device layer.
// Each call asks the service afresh (ids change when a device comes back). Calls block until
// the service answered; a sink writer makes them on its queue.
class SinkDeviceFinder {
public:
    static inline const std::string kSinkStreamName = "Quorvi Sink";
    static inline const std::string kBaseCameraName = "Quorvi";
    static inline const std::string kPhoneCameraPrefix = "Quorvi \u2013 ";

    SinkDeviceFinder(std::shared_ptr<camera::CMIOHardware> hardware, log::Logger logger, std::string label);

    const std::shared_ptr<camera::CMIOHardware>& hardware() const { return hardware_; }

    // The system object's device ids (empty when the list cannot be read).
    std::vector<camera::CMIOObjectID> deviceList();

    // A phone writer's device: the last one whose UID equals `uid` ignoring letter case.
    std::optional<camera::CMIODeviceID> findDeviceWithUID(const std::string& uid);

    // The control writer's device: the first named "Quorvi" or "Quorvi – …" that offers the
    // phone-list property. Logs the device list when it differs from `lastLoggedDeviceList`
    // (which it then updates).
    std::optional<camera::CMIODeviceID> findControlDevice(std::string& lastLoggedDeviceList);

    // The device's stream named "Quorvi Sink" (the last such); logs the streams on every call.
    std::optional<camera::CMIOStreamID> findSinkStream(camera::CMIODeviceID device);

    static camera::CMIOObjectPropertyAddress phoneListAddress();

private:
    // Ids of a list property, read as size then data; empty on any failure.
    std::vector<camera::CMIOObjectID> objectIDs(camera::CMIOObjectID object, uint32_t selector);
    std::optional<std::string> text(camera::CMIOObjectID object, uint32_t selector);

    const std::shared_ptr<camera::CMIOHardware> hardware_;
    const log::Logger logger_;
    const std::string label_;
};

} // namespace qv::feed
