#pragma once

#include <string>

namespace qv::camera {

// An error reported by or to the extension interface: a domain, a code and a description
// for log lines. Plain value type.
struct CMIOExtensionError {
    std::string domain;
    int code = 0;
    std::string description;
    friend bool operator==(const CMIOExtensionError&, const CMIOExtensionError&) = default;
};

} // namespace qv::camera
