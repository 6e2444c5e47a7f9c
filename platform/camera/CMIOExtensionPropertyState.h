#pragma once

#include "platform/media/CMTime.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace qv::camera {

// A property value in the extension's vocabulary: integer numbers (indices, four-character
// codes, counts), doubles, texts and times.
using CMIOExtensionPropertyValue = std::variant<int64_t, double, std::string, media::CMTime>;

// The state of one property: its value, which may be absent. Plain value type.
struct CMIOExtensionPropertyState {
    std::optional<CMIOExtensionPropertyValue> value;

    CMIOExtensionPropertyState() = default;
    explicit CMIOExtensionPropertyState(std::optional<CMIOExtensionPropertyValue> v) : value(std::move(v)) {}

    // The value if it is of type T.
    template <class T> std::optional<T> as() const {
        if (value)
            if (const T* v = std::get_if<T>(&*value)) return *v;
        return std::nullopt;
    }
    friend bool operator==(const CMIOExtensionPropertyState&, const CMIOExtensionPropertyState&) = default;
};

} // namespace qv::camera
