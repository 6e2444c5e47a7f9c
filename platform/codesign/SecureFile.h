#pragma once

#include "platform/codesign/CodeSignResult.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace qv::codesign {

// Small files of this module (keys, identities, signatures), read with a size bound and
// written so that no reader ever sees a partial file.
class SecureFile {
public:
    // The whole file, if it is a regular file of at most maxBytes bytes.
    static CodeSignResult<std::string> read(const std::filesystem::path& path, size_t maxBytes);
    // Writes a new file with the given mode; fails if anything exists at the path.
    static CodeSignStatus create(const std::filesystem::path& path, std::string_view content, mode_t mode);
    // Writes a temporary file in the same folder, flushes it to disk and renames it over the
    // path.
    static CodeSignStatus replace(const std::filesystem::path& path, std::string_view content, mode_t mode);
};

} // namespace qv::codesign
