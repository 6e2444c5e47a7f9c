#pragma once

#include "platform/plist/PlistValue.h"

#include <filesystem>
#include <optional>
#include <string>

namespace qv::installer {

// A bundle's Contents/Info.plist as the installer reads it: a regular file (never followed
// through a link, never waited on like a FIFO) of at most 1 MiB holding a dictionary. Any
// thread.
class BundleInfo {
public:
    static std::optional<plist::Dictionary> read(const std::filesystem::path& bundle);
    // The text value under `key`, if there is one.
    static std::optional<std::string> text(const plist::Dictionary& info, const std::string& key);
};

} // namespace qv::installer
