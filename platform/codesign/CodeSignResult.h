#pragma once

#include "platform/codesign/CodeSignStatus.h"
#include "platform/sys/Result.h"

namespace qv::codesign {

// A value of a code-signing call, or the status (never success) that prevented it; fail with
// `return sys::Failure(CodeSignStatus(errSec...));`, read the status with error().
template <class T> using CodeSignResult = sys::Result<T, CodeSignStatus>;

} // namespace qv::codesign
