/*
 * Reads typed values out of a phone status message. parseObject() turns the text into an object,
 * and the readers look up a key through member() and check its JSON type before converting,
 * because get() throws on a mismatch. Missing and mistyped keys both come back as an empty
 * optional, so callers need a single test. The readers that take a payload parse it on each call;
 * with an object at hand, use the ones that take it.
 */
#include "app/ui/model/PhoneStatus.h"

#include <cmath>

namespace qv::ui {
namespace {

// The pointer refers into `status` and is good only while that object lives unchanged.
const nlohmann::json* member(const nlohmann::json& status, const char* key) {
    if (!status.is_object()) return nullptr;
    const auto it = status.find(key);
    return it == status.end() ? nullptr : &*it;
}

} // namespace

std::optional<nlohmann::json> PhoneStatus::parseObject(std::string_view payload) {
    nlohmann::json parsed =
        nlohmann::json::parse(payload.begin(), payload.end(), nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) return std::nullopt; // also the discarded value of a parse error
    return parsed;
}

std::optional<double> PhoneStatus::number(const nlohmann::json& status, const char* key) {
    const nlohmann::json* value = member(status, key);
    // A JSON boolean is not a number here; flag() is the reader that accepts both.
    if (!value || !value->is_number()) return std::nullopt;
    const double d = value->get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

std::optional<std::string> PhoneStatus::string(const nlohmann::json& status, const char* key) {
    const nlohmann::json* value = member(status, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<bool> PhoneStatus::flag(const nlohmann::json& status, const char* key) {
    const nlohmann::json* value = member(status, key);
    if (!value) return std::nullopt;
    if (value->is_boolean()) return value->get<bool>();
    // 0 reads as false and 1 or 0.5 as true, while the string "true" reads as missing.
    if (const std::optional<double> n = number(status, key)) return *n != 0.0;
    return std::nullopt;
}

std::optional<std::vector<std::string>> PhoneStatus::stringList(const nlohmann::json& status,
                                                                const char* key) {
    const nlohmann::json* value = member(status, key);
    if (!value || !value->is_array()) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(value->size());
    for (const nlohmann::json& element : *value) {
        // ["a", 1] gives nothing rather than a shortened list. An empty array gives an empty list,
        // which callers can tell from a missing key.
        if (!element.is_string()) return std::nullopt;
        out.push_back(element.get<std::string>());
    }
    return out;
}

std::optional<bool> PhoneStatus::readAEAFLocked(std::string_view payload) {
    const std::optional<nlohmann::json> status = parseObject(payload);
    if (!status) return std::nullopt;
    return flag(*status, "aeafLocked");
}

std::optional<DigitalCrop> PhoneStatus::readPhoneCrop(std::string_view payload) {
    const std::optional<nlohmann::json> status = parseObject(payload);
    if (!status) return std::nullopt;
    return readPhoneCropObject(*status);
}

std::optional<DigitalCrop> PhoneStatus::readPhoneCropObject(const nlohmann::json& status) {
    // An empty optional is unequal to true, so a missing "dcrop" ends here just as a false one
    // does.
    if (flag(status, "dcrop") != true) return std::nullopt;
    // Each key falls back on its own: "dzoom" 2 and "dcx" 0.9 without "dcy" give zoom 2 and centre
    // (0.75, 0.5) once clamped.
    const DigitalCrop crop{number(status, "dzoom").value_or(1.0), number(status, "dcx").value_or(0.5),
                           number(status, "dcy").value_or(0.5)};
    return crop.clamped();
}

} // namespace qv::ui
