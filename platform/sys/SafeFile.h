#pragma once

#include "platform/io/UniqueFd.h"
#include "platform/sys/Result.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace qv::sys {

// Reading and writing the program's own small files so that what another program left in
// their place cannot hold it up or redirect a write:
//   - read() opens without blocking (a FIFO nobody writes returns at once), reads only a
//     regular file, and only up to a bound; it follows no symbolic link unless asked;
//   - replace() writes a new file beside the target (mkostemp: a fresh name, O_EXCL, so a
//     planted link is never followed), flushes it and renames it over the target, which
//     replaces whatever name stood there (a link itself, never what it points to);
//   - openLog() opens a file to append to with O_NOFOLLOW and without blocking, and keeps it
//     only when it is a regular file;
//   - clearFor() removes what stands at a path of our own private folder that is not what
//     we keep there (a link, a directory, a FIFO), so that the next open or bind succeeds.
// Any thread; no state.
class SafeFile {
public:
    struct ReadFailure {
        enum Kind { missing, notRegular, tooLarge, unreadable };
        Kind kind = unreadable;
        std::string why; // "a FIFO", "a symbolic link", "larger than 65536 bytes", strerror
    };
    enum class Links { refuse, follow };

    // The file's bytes, if it is a regular file of at most `limit` bytes.
    static Result<std::string, ReadFailure> read(const std::filesystem::path& path, size_t limit,
                                                 Links links = Links::refuse);

    // Replaces the file with `bytes` (mode `mode`) in one step. The error names the file and
    // the system's reason.
    static Result<void> replace(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

    // A descriptor to append to the file (created with `mode`; emptied first when
    // `truncate`), blocking, close-on-exec. Fails on a link, a FIFO, a directory.
    static Result<io::UniqueFd> openLog(const std::filesystem::path& path, mode_t mode, bool truncate = false);

    // What stands at `path` when it is not of `keptType` (S_IFREG, S_IFSOCK) is removed (a
    // directory with its contents, links in it not followed): returns what was removed ("a
    // symbolic link"), or empty when nothing had to be. Refuses (error) when the thing
    // belongs to another user or the folder is not ours alone (owned by us, not writable by
    // group or others).
    static Result<std::string> clearFor(const std::filesystem::path& path, mode_t keptType);

    // "a FIFO", "a directory", "a symbolic link", ... for a st_mode.
    static std::string kindOf(mode_t mode);
};

} // namespace qv::sys
