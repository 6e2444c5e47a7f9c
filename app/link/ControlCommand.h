#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qv::link {

// A parameter value of a command to the phone application: a JSON boolean, number or string.
using CommandValue = std::variant<bool, int64_t, double, std::string>;
using CommandParams = std::map<std::string, CommandValue>;

// The JSON form of a command and the type-16 frame that carries it.
class ControlCommand {
public:
    // {"v":1,"cmd":cmd} with the parameters merged in after them (a parameter named "v" or
    // "cmd" replaces the built-in entry), serialised compactly. Nothing when a value cannot be
    // written as JSON (text that is not UTF-8, a number that is not finite).
    static std::optional<std::string> encodeJSON(const std::string& cmd, const CommandParams& params);

    // Header (type 16, timestamp 0) and JSON bytes in one buffer.
    static std::vector<uint8_t> frame(std::string_view json);
};

} // namespace qv::link
