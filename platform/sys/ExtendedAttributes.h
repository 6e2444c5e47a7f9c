#pragma once

#include "platform/sys/Result.h"

#include <filesystem>

namespace qv::sys {

// Extended attributes of files (listxattr/removexattr), as `xattr -cr` clears them. Any thread.
class ExtendedAttributes {
public:
    // Removes every extended attribute of the path and, for a folder, of everything below it
    // (symbolic links themselves, never what they point to). Keeps going past a file it
    // cannot change; the error names the first failure.
    static Result<bool> clearRecursively(const std::filesystem::path& path);
};

} // namespace qv::sys
