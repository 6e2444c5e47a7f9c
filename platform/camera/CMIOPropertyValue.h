#pragma once

#include "platform/camera/CMIOObjectPropertyAddress.h"
#include "platform/camera/CMIOStreamFormatInfo.h"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace qv::camera {

// The data of one property as an application reads or writes it. Texts stand for the text
// reference of the C interface; lists of object ids for arrays of UInt32.
using CMIOPropertyValue = std::variant<std::monostate, uint32_t, double, std::string, std::vector<CMIOObjectID>,
                                       std::vector<CMIOStreamFormatInfo>>;

// The size in bytes the C interface reports for a value: 4 per object id, 8 for a text or
// format reference (the size of a reference) and for a double, 4 for a UInt32, 0 for none.
uint32_t propertyDataSize(const CMIOPropertyValue& value);

} // namespace qv::camera
