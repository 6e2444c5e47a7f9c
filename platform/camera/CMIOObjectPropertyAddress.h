#pragma once

#include "platform/media/FourCC.h"

#include <cstdint>

namespace qv::camera {

// Object ids of the camera device layer. The system object is always 1; devices and streams
// get ids that stay the same for as long as the object exists in this process's view, and
// are never given to another object afterwards.
using CMIOObjectID = uint32_t;
using CMIODeviceID = CMIOObjectID;
using CMIOStreamID = CMIOObjectID;

inline constexpr CMIOObjectID kCMIOObjectUnknown = 0;
inline constexpr CMIOObjectID kCMIOObjectSystemObject = 1;

// Which property of an object: selector, scope and element (four-character codes but the
// element).
struct CMIOObjectPropertyAddress {
    uint32_t mSelector = 0;
    uint32_t mScope = 0;
    uint32_t mElement = 0;
    friend bool operator==(const CMIOObjectPropertyAddress&, const CMIOObjectPropertyAddress&) = default;
};

inline constexpr uint32_t kCMIOObjectPropertyScopeGlobal = media::FourCC::make("glob");
inline constexpr uint32_t kCMIOObjectPropertyElementMain = 0;

// Selectors the camera service answers.
//   system object: 'dev#' device ids
//   device:        'uid ' UID text, 'lnam' name text, 'stm#' stream ids, 'tran' transport type,
//                  'lmod' model text, and the device's custom properties (see CMIOExtensionProperty)
//   stream:        'uid ' identifier text, 'lnam' name text, 'sdir' direction (1 source, read by
//                  applications; 0 sink, written by a producer), 'pfta' formats, 'pft ' active
//                  format (settable), 'nfrt' frame rate in frames per second (settable)
inline constexpr uint32_t kCMIOHardwarePropertyDevices = media::FourCC::make("dev#");
inline constexpr uint32_t kCMIODevicePropertyDeviceUID = media::FourCC::make("uid ");
inline constexpr uint32_t kCMIOObjectPropertyName = media::FourCC::make("lnam");
inline constexpr uint32_t kCMIODevicePropertyStreams = media::FourCC::make("stm#");
inline constexpr uint32_t kCMIODevicePropertyTransportType = media::FourCC::make("tran");
inline constexpr uint32_t kCMIOObjectPropertyModelName = media::FourCC::make("lmod");
inline constexpr uint32_t kCMIOStreamPropertyDirection = media::FourCC::make("sdir");
inline constexpr uint32_t kCMIOStreamPropertyFormatDescriptions = media::FourCC::make("pfta");
inline constexpr uint32_t kCMIOStreamPropertyFormatDescription = media::FourCC::make("pft ");
inline constexpr uint32_t kCMIOStreamPropertyFrameRate = media::FourCC::make("nfrt");

// Values of 'sdir'.
inline constexpr uint32_t kCMIOStreamDirectionSink = 0;
inline constexpr uint32_t kCMIOStreamDirectionSource = 1;

} // namespace qv::camera
