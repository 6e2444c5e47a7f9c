#pragma once

#include <cstdint>

namespace qv::codesign {

// Flags of the validity checks, with the platform's numbers.
using SecCSFlags = uint32_t;

inline constexpr SecCSFlags kSecCSDefaultFlags = 0;
// Accepted for compatibility: a bundle here holds one architecture.
inline constexpr SecCSFlags kSecCSCheckAllArchitectures = 1 << 0;
inline constexpr SecCSFlags kSecCSSigningInformation = 1 << 1;
// Validate every nested bundle's own signature as well.
inline constexpr SecCSFlags kSecCSCheckNestedCode = 1 << 3;
// Accepted for compatibility: the resource checks are always strict (see StaticCode).
inline constexpr SecCSFlags kSecCSStrictValidate = 1 << 4;

} // namespace qv::codesign
