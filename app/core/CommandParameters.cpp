/*
 * Turns a JSON object into the flat map the tunnel client sends; one unsupported value rejects the
 * whole object, and an empty object gives an empty map.
 */
#include "app/core/CommandParameters.h"

namespace qv::core {

std::optional<link::CommandParams> commandParameters(const json::Value& parameters) {
    if (!parameters.is_object()) return std::nullopt;
    link::CommandParams out;
    for (const auto& [key, value] : parameters.items()) {
        if (value.is_boolean()) out[key] = value.get<bool>();
        else if (value.is_number_integer() && value.is_number_unsigned() &&
                 value.get<uint64_t>() > uint64_t(INT64_MAX))
            out[key] = value.get<double>();
        else if (value.is_number_integer()) out[key] = value.get<int64_t>();
        else if (value.is_number_float()) out[key] = value.get<double>();
        else if (value.is_string()) out[key] = value.get<std::string>();
        else return std::nullopt;
    }
    return out;
}

} // namespace qv::core
