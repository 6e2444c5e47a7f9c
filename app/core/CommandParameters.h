#pragma once

#include "app/link/ControlCommand.h"
#include "platform/json/JsonValue.h"

#include <optional>

namespace qv::core {

// The parameters of a camera command (a JSON object of booleans, numbers and strings) as the
// tunnel client sends them. Nothing when the value is not an object or holds a value of another
// kind (arrays, objects, null), which the phone's vocabulary never uses.
std::optional<link::CommandParams> commandParameters(const json::Value& parameters);

} // namespace qv::core
