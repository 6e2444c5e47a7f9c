#pragma once

#include "platform/codesign/Sha256.h"

#include <map>
#include <string>

namespace qv::codesign {

// One sealed item of a bundle: a regular file with its SHA-256, or a symbolic link with its
// target text (never followed).
struct ResourceEntry {
    enum class Kind { file, symlink };

    Kind kind = Kind::file;
    Sha256::Digest digest{}; // for a file
    std::string target;      // for a symbolic link

    static ResourceEntry file(const Sha256::Digest& d) { return {Kind::file, d, {}}; }
    static ResourceEntry symlink(std::string t) { return {Kind::symlink, {}, std::move(t)}; }
    bool operator==(const ResourceEntry&) const = default;
};

// Sealed items by path relative to the bundle folder ("Contents/MacOS/QuorviMac"), in
// ascending byte order of the path.
using ResourceMap = std::map<std::string, ResourceEntry>;

} // namespace qv::codesign
