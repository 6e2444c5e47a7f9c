/*
 * Turns a command with its parameters into JSON text, then wraps that text in a tunnel frame;
 * callers chain the two steps and stop when the first gives nothing.
 */
#include "app/link/ControlCommand.h"

#include "app/link/TunnelFrame.h"
#include "platform/json/JsonCodec.h"

#include <cmath>

namespace qv::link {

std::optional<std::string> ControlCommand::encodeJSON(const std::string& cmd, const CommandParams& params) {
    nlohmann::json object = nlohmann::json::object();
    object["v"] = 1;
    object["cmd"] = cmd;
    for (const auto& entry : params) {
        // Tested before insertion because nlohmann::json would write NaN or infinity as null
        // instead of failing.
        if (const double* d = std::get_if<double>(&entry.second); d && !std::isfinite(*d))
            return std::nullopt;
        std::visit([&](const auto& v) { object[entry.first] = v; }, entry.second);
    }
    return json::JsonCodec::serialize(object);
}

std::vector<uint8_t> ControlCommand::frame(std::string_view json) {
    return TunnelFrame::encode(TunnelFrame::kTypeCommand, 0,
                               {reinterpret_cast<const uint8_t*>(json.data()), json.size()});
}

} // namespace qv::link
