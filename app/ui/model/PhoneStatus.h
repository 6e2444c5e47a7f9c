#pragma once

#include "app/ui/model/DigitalCrop.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::ui {

// Reading the phone's status messages: a JSON object whose keys are all optional. A key of
// the wrong JSON type reads as missing. Numbers may be integers or reals; a number that is
// not finite reads as missing. Pure functions, safe on any thread.
class PhoneStatus {
public:
    PhoneStatus() = delete;

    // The payload's top-level object; nothing when the payload is not JSON or not an object.
    static std::optional<nlohmann::json> parseObject(std::string_view payload);

    static std::optional<double> number(const nlohmann::json& status, const char* key);
    static std::optional<std::string> string(const nlohmann::json& status, const char* key);
    // A JSON boolean as it is, or a number (non-zero is true).
    static std::optional<bool> flag(const nlohmann::json& status, const char* key);
    // An array made only of strings; nothing when any element is not a string.
    static std::optional<std::vector<std::string>> stringList(const nlohmann::json& status, const char* key);

    // "aeafLocked" of a payload, as the phone session keeps it.
    static std::optional<bool> readAEAFLocked(std::string_view payload);

    // The phone's digital crop: present only when "dcrop" is true or a non-zero number; then
    // "dzoom" (default 1), "dcx" and "dcy" (default 0.5), clamped.
    static std::optional<DigitalCrop> readPhoneCrop(std::string_view payload);
    static std::optional<DigitalCrop> readPhoneCropObject(const nlohmann::json& status);
};

} // namespace qv::ui
