#pragma once

#include "platform/camera/CMIOObjectPropertyAddress.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace qv::camera {

// The name of a property in the extension's vocabulary.
using CMIOExtensionProperty = std::string;
using CMIOExtensionPropertySet = std::set<CMIOExtensionProperty>;

inline const CMIOExtensionProperty CMIOExtensionPropertyProviderManufacturer =
    "CMIOExtensionPropertyProviderManufacturer";
inline const CMIOExtensionProperty CMIOExtensionPropertyProviderName = "CMIOExtensionPropertyProviderName";
inline const CMIOExtensionProperty CMIOExtensionPropertyDeviceTransportType =
    "CMIOExtensionPropertyDeviceTransportType";
inline const CMIOExtensionProperty CMIOExtensionPropertyDeviceModel = "CMIOExtensionPropertyDeviceModel";
inline const CMIOExtensionProperty CMIOExtensionPropertyStreamActiveFormatIndex =
    "CMIOExtensionPropertyStreamActiveFormatIndex";
inline const CMIOExtensionProperty CMIOExtensionPropertyStreamFrameDuration =
    "CMIOExtensionPropertyStreamFrameDuration";
inline const CMIOExtensionProperty CMIOExtensionPropertyStreamSinkBufferQueueSize =
    "CMIOExtensionPropertyStreamSinkBufferQueueSize";
inline const CMIOExtensionProperty CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup =
    "CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup";
inline const CMIOExtensionProperty CMIOExtensionPropertyStreamSinkBufferUnderrunCount =
    "CMIOExtensionPropertyStreamSinkBufferUnderrunCount";
inline const CMIOExtensionProperty CMIOExtensionPropertyStreamSinkEndOfData =
    "CMIOExtensionPropertyStreamSinkEndOfData";

// Custom properties: "4cc_" selector "_" scope "_" element as four hexadecimal digits, e.g.
// "4cc_qvdl_glob_0000" for selector 'qvdl', scope 'glob', element 0. Applications address
// them with that selector, scope and element.
class CMIOExtensionCustomProperty {
public:
    // Nothing when a code is not four printable ASCII characters or the element exceeds 0xFFFF.
    static std::optional<CMIOExtensionProperty> key(const CMIOObjectPropertyAddress& address);
    static std::optional<CMIOObjectPropertyAddress> address(std::string_view key);
};

} // namespace qv::camera
