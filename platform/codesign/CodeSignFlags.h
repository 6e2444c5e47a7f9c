#pragma once

#include <cstdint>

namespace qv::codesign {

// Flags of the validity checks, with the platform's numbers. The resource checks are always
// strict and a bundle here holds one architecture, so there are no flags asking for either.
using SecCSFlags = uint32_t;

inline constexpr SecCSFlags kSecCSDefaultFlags = 0;
inline constexpr SecCSFlags kSecCSSigningInformation = 1 << 1;
// Validate every nested bundle's own signature as well.
inline constexpr SecCSFlags kSecCSCheckNestedCode = 1 << 3;

} // namespace qv::codesign
