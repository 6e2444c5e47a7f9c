#pragma once

#include "platform/sys/Result.h"

#include <filesystem>
#include <string_view>

namespace qv::sys {

// The per-user folder for sockets, locks and other files that live as long as the session:
// $XDG_RUNTIME_DIR when set, else /tmp/quorvi-<uid>. The fallback is created with mode 0700
// and refused when it is not a real folder (a symlink, say), another user owns it, or its
// mode lets anyone else in. $XDG_RUNTIME_DIR is refused when it is not a folder owned by
// this user or others may write to it.
class RuntimeDir {
public:
    static Result<std::filesystem::path> path();

    // A folder below path(), e.g. "quorvi" or "quorvi/instances": every missing component is
    // created with mode 0700, and each one must pass the same checks as the fallback. The
    // relative path may not be absolute or contain "..".
    static Result<std::filesystem::path> subfolder(std::string_view relative);

    // path() with its inputs given: the value of $XDG_RUNTIME_DIR (nullptr or empty when
    // unset) and the folder that holds the fallback (/tmp).
    static Result<std::filesystem::path> resolve(const char* xdgRuntimeDir,
                                                 const std::filesystem::path& fallbackParent);

    // Creates the folder (mode 0700) when missing, then checks it is a folder, not a symlink,
    // owned by this user, with no permission bits for group or others.
    static Result<std::filesystem::path> ensurePrivateFolder(const std::filesystem::path& folder);

    // subfolder() below a given base.
    static Result<std::filesystem::path> privateSubfolder(const std::filesystem::path& base,
                                                          std::string_view relative);
};

} // namespace qv::sys
