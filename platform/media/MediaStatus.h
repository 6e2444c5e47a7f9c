#pragma once

#include "platform/sys/Result.h"

#include <cstdint>

namespace qv::media {

// Result of a media operation: 0 on success, else a negative code that log lines print in
// decimal. The values are those of the corresponding CoreVideo, CoreMedia and VideoToolbox
// errors, so lines read the same on every platform; decoder failures coming from libavcodec
// are its own negative AVERROR values.
using Status = int32_t;

// A value of a media operation, or the status (never ok) that prevented it.
template <class T> using Result = sys::Result<T, Status>;

namespace status {
inline constexpr Status ok = 0;

// Pixel buffers and pools.
inline constexpr Status invalidArgument = -6661;
inline constexpr Status allocationFailed = -6662;
inline constexpr Status invalidPixelFormat = -6680;
inline constexpr Status invalidSize = -6681;
inline constexpr Status wouldExceedAllocationThreshold = -6689;

// Block buffers.
inline constexpr Status blockBufferAllocationFailed = -12700;
inline constexpr Status blockBufferBadOffset = -12703;
inline constexpr Status blockBufferBadLength = -12704;

// Format descriptions (parameter sets that do not parse, bad arguments).
inline constexpr Status formatDescriptionInvalidParameter = -12710;

// Sample buffers.
inline constexpr Status sampleBufferRequiredParameterMissing = -12731;
inline constexpr Status sampleBufferInvalidSampleData = -12742;
inline constexpr Status sampleBufferInvalidMediaFormat = -12743;

// Decompression and pixel transfer.
inline constexpr Status parameterError = -12902;
inline constexpr Status invalidSession = -12903;
inline constexpr Status sessionAllocationFailed = -12904;
inline constexpr Status pixelTransferNotSupported = -12905;
inline constexpr Status couldNotFindVideoDecoder = -12906;
inline constexpr Status videoDecoderBadData = -12909;
} // namespace status

} // namespace qv::media
