/*
 * Chooses the directory for session files and reports each refusal as a failed Result with a
 * readable message. path() feeds the environment to resolve(), which either accepts the given
 * directory after its checks or builds the fallback through ensurePrivateFolder(). subfolder()
 * takes that result as its base, and privateSubfolder() walks down from it, passing each level
 * through ensurePrivateFolder() before going deeper. Nothing is cached, so the checks run again on
 * every call.
 */
#include "platform/sys/RuntimeDir.h"

#include "platform/io/UniqueFd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::sys {

namespace {

std::string describeErrno(const std::string& what, const std::filesystem::path& p, int err) {
    return what + " " + p.string() + ": " + std::strerror(err);
}

} // namespace

Result<std::filesystem::path> RuntimeDir::ensurePrivateFolder(const std::filesystem::path& folder) {
    // EEXIST is the normal case after the first run; whether the existing entry is usable is
    // decided by the checks below. The umask can only take bits away from 0700.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return Result<std::filesystem::path>::failure(describeErrno("cannot create", folder, errno));

    // Opened without following a symlink, then checked through the descriptor, so that what
    // is checked is what exists.
    io::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A symlink or a plain file as the last component makes the open fail, so both end here.
    if (!fd)
        return Result<std::filesystem::path>::failure(describeErrno("cannot open folder", folder, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return Result<std::filesystem::path>::failure(describeErrno("cannot inspect", folder, errno));
    if (!S_ISDIR(st.st_mode))
        return Result<std::filesystem::path>::failure(folder.string() + " is not a folder");
    if (st.st_uid != ::geteuid())
        return Result<std::filesystem::path>::failure(folder.string() + " belongs to another user (uid " +
                                                      std::to_string(st.st_uid) + ")");
    // Any group or other bit is enough: 0750 & 077 is 050 and is refused, 0700 gives 0 and passes.
    // An existing folder's mode is reported, not changed.
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        return Result<std::filesystem::path>::failure(folder.string() + " is open to other users (mode " +
                                                      mode + ")");
    }
    return folder;
}

Result<std::filesystem::path> RuntimeDir::resolve(const char* xdgRuntimeDir,
                                                  const std::filesystem::path& fallbackParent) {
    if (xdgRuntimeDir && *xdgRuntimeDir) {
        std::filesystem::path dir(xdgRuntimeDir);
        if (!dir.is_absolute())
            return Result<std::filesystem::path>::failure("XDG_RUNTIME_DIR is not an absolute path: " +
                                                          dir.string());
        // stat() follows symlinks, unlike the open in ensurePrivateFolder(), so the variable may
        // name a link; owner and mode are then those of its target.
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0)
            return Result<std::filesystem::path>::failure(describeErrno("cannot inspect", dir, errno));
        if (!S_ISDIR(st.st_mode))
            return Result<std::filesystem::path>::failure(dir.string() + " is not a folder");
        if (st.st_uid != ::geteuid())
            return Result<std::filesystem::path>::failure(dir.string() + " belongs to another user (uid " +
                                                          std::to_string(st.st_uid) + ")");
        // Only write bits count here: 0755 & 022 is 0 and passes, 0775 gives 020 and is refused.
        if ((st.st_mode & 022) != 0)
            return Result<std::filesystem::path>::failure(dir.string() + " is writable by other users");
        return dir;
    }
    return ensurePrivateFolder(fallbackParent / ("quorvi-" + std::to_string(::geteuid())));
}

Result<std::filesystem::path> RuntimeDir::path() {
    return resolve(std::getenv("XDG_RUNTIME_DIR"), "/tmp");
}

Result<std::filesystem::path> RuntimeDir::privateSubfolder(const std::filesystem::path& base,
                                                           std::string_view relative) {
    const std::filesystem::path rel{std::string(relative)};
    // An empty path has no components, so without this test the loop would be skipped and the base
    // returned as if it were a subfolder.
    if (relative.empty() || rel.is_absolute())
        return Result<std::filesystem::path>::failure("invalid runtime subfolder: " + std::string(relative));
    std::filesystem::path current = base;
    for (const auto& part : rel) {
        if (part.empty()) continue; // a trailing separator
        if (part == "." || part == "..")
            return Result<std::filesystem::path>::failure("invalid runtime subfolder: " +
                                                          std::string(relative));
        // mkdir() makes one level at a time, so parents come first: "quorvi/instances" checks
        // base/quorvi, then base/quorvi/instances.
        current /= part;
        auto checked = ensurePrivateFolder(current);
        if (!checked) return checked;
    }
    return current;
}

Result<std::filesystem::path> RuntimeDir::subfolder(std::string_view relative) {
    auto base = path();
    if (!base) return base;
    return privateSubfolder(*base, relative);
}

} // namespace qv::sys
