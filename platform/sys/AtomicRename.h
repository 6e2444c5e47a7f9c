#pragma once

#include "platform/sys/Result.h"

#include <filesystem>
#include <string>

namespace qv::sys {

// Renames that replace a path in one step, so that a reader sees the old item or the new
// one and never a mixture. Both paths must be on the same file system. Any thread.
class AtomicRename {
public:
    // Why a rename failed: the error number, for a caller that acts on it (EACCES: ask for
    // an administrator), and the system's message for it, for the caller's own line.
    struct Error {
        int number = 0;
        std::string reason; // "Permission denied"

        static Error fromNumber(int number);
    };

    // Exchanges the two existing paths (renameat2 with RENAME_EXCHANGE): afterwards each name
    // holds what the other held. Fails with EXDEV across file systems, ENOENT when either is
    // missing, EINVAL where the file system cannot exchange.
    static Result<void, Error> exchange(const std::filesystem::path& a, const std::filesystem::path& b);

    // Moves `from` to `to` (rename). An existing empty folder or a file at `to` is replaced;
    // a folder with something in it is not (ENOTEMPTY).
    static Result<void, Error> move(const std::filesystem::path& from, const std::filesystem::path& to);
};

} // namespace qv::sys
