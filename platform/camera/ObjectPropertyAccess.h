#pragma once

#include "platform/camera/CMIOExtensionDevice.h"
#include "platform/camera/CMIOExtensionStream.h"
#include "platform/camera/CMIOObjectPropertyAddress.h"
#include "platform/camera/CMIOPropertyValue.h"
#include "platform/camera/CMIOStatus.h"

#include <memory>
#include <vector>

namespace qv::camera {

// Answers an application's property calls about a device or stream by asking its source:
// the properties that are not fixed at publication (transport type, model, formats, active
// format, frame rate, custom properties). Runs on the provider's client queue.
class ObjectPropertyAccess {
public:
    struct Answer {
        CMIOStatus status = kCMIOHardwareNoError;
        CMIOPropertyValue value;
    };

    static bool has(const CMIOExtensionDevice& device, const CMIOObjectPropertyAddress& address);
    static Answer get(const CMIOExtensionDevice& device, const CMIOObjectPropertyAddress& address);
    static CMIOStatus set(const CMIOExtensionDevice& device, const CMIOObjectPropertyAddress& address,
                          const CMIOPropertyValue& value);

    static bool has(const CMIOExtensionStream& stream, const CMIOObjectPropertyAddress& address);
    static Answer get(const CMIOExtensionStream& stream, const CMIOObjectPropertyAddress& address);
    static CMIOStatus set(const CMIOExtensionStream& stream, const CMIOObjectPropertyAddress& address,
                          const CMIOPropertyValue& value);

    // The capacity a sink reports for its client's buffer queue (8 when it reports none;
    // kept within 1...64).
    static uint32_t sinkQueueCapacity(const CMIOExtensionStream& stream);

    // The addresses under which applications see these properties (for change notices).
    static std::vector<CMIOObjectPropertyAddress> addresses(const CMIOExtensionPropertySet& properties);

    // The formats as applications see them.
    static std::vector<CMIOStreamFormatInfo> formatInfos(const std::vector<CMIOExtensionStreamFormat>& formats);
};

} // namespace qv::camera
