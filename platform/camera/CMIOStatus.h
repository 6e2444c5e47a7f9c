#pragma once

#include "platform/media/FourCC.h"

#include <cstdint>
#include <string>

namespace qv::camera {

// Result of a camera-device call: 0 on success, else one of the codes below. The values are
// CoreMediaIO's (most are four-character codes), so log lines print the same numbers on every
// platform; print them in decimal.
using CMIOStatus = int32_t;

inline constexpr CMIOStatus kCMIOHardwareNoError = 0;
inline constexpr CMIOStatus kCMIOHardwareNotRunningError = int32_t(media::FourCC::make("stop"));
inline constexpr CMIOStatus kCMIOHardwareUnspecifiedError = int32_t(media::FourCC::make("what"));
inline constexpr CMIOStatus kCMIOHardwareUnknownPropertyError = int32_t(media::FourCC::make("who?"));
inline constexpr CMIOStatus kCMIOHardwareBadPropertySizeError = int32_t(media::FourCC::make("!siz"));
inline constexpr CMIOStatus kCMIOHardwareIllegalOperationError = int32_t(media::FourCC::make("nope"));
inline constexpr CMIOStatus kCMIOHardwareBadObjectError = int32_t(media::FourCC::make("!obj"));
inline constexpr CMIOStatus kCMIOHardwareBadDeviceError = int32_t(media::FourCC::make("!dev"));
inline constexpr CMIOStatus kCMIOHardwareBadStreamError = int32_t(media::FourCC::make("!str"));
inline constexpr CMIOStatus kCMIODeviceUnsupportedFormatError = int32_t(media::FourCC::make("!dat"));

// Buffer queue (CMSimpleQueue) results.
inline constexpr CMIOStatus kCMSimpleQueueError_AllocationFailed = -12770;
inline constexpr CMIOStatus kCMSimpleQueueError_RequiredParameterMissing = -12771;
inline constexpr CMIOStatus kCMSimpleQueueError_QueueIsFull = -12772;

} // namespace qv::camera
