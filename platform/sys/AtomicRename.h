#pragma once

#include <filesystem>
#include <string>

namespace qv::sys {

// Renames that replace a path in one step, so that a reader sees the old item or the new
// one and never a mixture. Both paths must be on the same file system. Any thread.
class AtomicRename {
public:
    // Exchanges the two existing paths (renameat2 with RENAME_EXCHANGE): afterwards each name
    // holds what the other held. Returns 0, or the error number (EXDEV across file systems,
    // ENOENT when either is missing, EINVAL where the file system cannot exchange).
    static int exchange(const std::filesystem::path& a, const std::filesystem::path& b);

    // Moves `from` to `to` (rename). An existing empty folder or a file at `to` is replaced;
    // returns 0 or the error number.
    static int move(const std::filesystem::path& from, const std::filesystem::path& to);

    // The system's message for an error number ("Permission denied").
    static std::string errorText(int error);
};

} // namespace qv::sys
