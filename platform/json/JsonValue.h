#pragma once

#include <nlohmann/json.hpp>

namespace qv::json {

// A JSON value: what JsonCodec reads and writes, and what the program's JSON messages carry
// (nlohmann/json underneath; code outside platform/ names it by this name alone).
using Value = nlohmann::json;

} // namespace qv::json
