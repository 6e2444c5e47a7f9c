/*
 * Reads, replaces, opens and clears files by path. read and openLog follow one pattern: open
 * without blocking, ask fstat what the descriptor really is, refuse anything but a regular file,
 * then put the descriptor back into blocking mode. replace leaves the old contents alone, builds a
 * complete new file and renames it into place, while clearFor works on the name itself through
 * lstat. Calls share no state.
 */
#include "platform/sys/SafeFile.h"

#include "platform/io/FdIo.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::sys {

namespace {

// Reads errno at the moment of the call, so it has to run before any other call that could change
// errno.
std::string reason() { return std::strerror(errno); }

// Clears O_NONBLOCK alone and keeps the other status flags, such as O_APPEND on a log. On false,
// errno tells why.
bool clearNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

} // namespace

// These texts are more than messages: UserDefaults::load compares a failure's text with "a
// directory", so a new wording here changes what it logs.
std::string SafeFile::kindOf(mode_t mode) {
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "not a regular file";
}

Result<std::string, SafeFile::ReadFailure> SafeFile::read(const std::filesystem::path& path, size_t limit,
                                                          Links links) {
    using R = Result<std::string, ReadFailure>;
    // Zero under Links::follow, which also switches off the ELOOP case below: a loop of links is
    // then reported as unreadable with the system's text.
    const int noFollow = links == Links::refuse ? O_NOFOLLOW : 0;
    io::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | noFollow));
    if (!fd) {
        if (errno == ENOENT) return R::failure({ReadFailure::missing, reason()});
        if (errno == ELOOP && noFollow) return R::failure({ReadFailure::notRegular, "a symbolic link"});
        return R::failure({ReadFailure::unreadable, reason()});
    }
    struct stat st {};
    // Asks about the open descriptor, not the path, so a file swapped in at the path after the
    // open cannot change the answer.
    if (::fstat(fd.get(), &st) != 0) return R::failure({ReadFailure::unreadable, reason()});
    if (!S_ISREG(st.st_mode)) return R::failure({ReadFailure::notRegular, kindOf(st.st_mode)});
    // Refuses before reading anything; a file of exactly `limit` bytes passes. The loop below
    // checks again, because this size is only a snapshot.
    if (static_cast<unsigned long long>(st.st_size) > limit)
        return R::failure({ReadFailure::tooLarge, "larger than " + std::to_string(limit) + " bytes"});
    if (!clearNonBlocking(fd.get())) return R::failure({ReadFailure::unreadable, reason()});
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            // A signal interrupted the call before it read a byte, so nothing is lost by repeating
            // it.
            if (errno == EINTR) continue;
            return R::failure({ReadFailure::unreadable, reason()});
        }
        // A file that grows while it is read is bounded too.
        if (bytes.size() + size_t(n) > limit)
            return R::failure({ReadFailure::tooLarge, "larger than " + std::to_string(limit) + " bytes"});
        bytes.append(buffer, size_t(n));
    }
    return bytes;
}

Result<void> SafeFile::replace(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    // A bare name such as "a.plist" has an empty parent, hence ".". The new file must be in the
    // target's own folder because rename cannot cross file systems.
    const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
    // For "/x/a.plist" this is "/x/.a.plist.XXXXXX". mkostemp overwrites the X characters in
    // place, so afterwards the string holds the real name that unlink and rename need.
    std::string pattern = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    io::UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!fd) return Result<void>::failure("cannot write a file beside " + path.string() + ": " + reason());
    // fchmod sets the exact mode, untouched by the umask. The fsync comes before the rename so
    // that a crash cannot leave the target's name on a file whose data never reached the disk.
    const bool written = ::fchmod(fd.get(), mode) == 0 && io::FdIo::writeAll(fd.get(), bytes) && ::fsync(fd.get()) == 0;
    // Taken before the close and the unlink, either of which may change errno.
    const std::string why = written ? std::string() : reason();
    fd.reset();
    if (!written) {
        ::unlink(pattern.c_str());
        return Result<void>::failure("cannot write " + pattern + ": " + why);
    }
    if (::rename(pattern.c_str(), path.c_str()) != 0) {
        const std::string renameWhy = reason();
        ::unlink(pattern.c_str());
        return Result<void>::failure("cannot write " + path.string() + ": " + renameWhy);
    }
    // The rename itself is durable once the folder is synced.
    io::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());
    return {};
}

Result<io::UniqueFd> SafeFile::openLog(const std::filesystem::path& path, mode_t mode, bool truncate) {
    using R = Result<io::UniqueFd>;
    // Without blocking: a FIFO with no reader fails at once (ENXIO) instead of waiting.
    io::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY |
                                             O_CLOEXEC,
                           mode));
    if (!fd) {
        if (errno == ELOOP) return R::failure("cannot open " + path.string() + ": a symbolic link is there");
        if (errno == ENXIO) return R::failure("cannot open " + path.string() + ": a FIFO is there");
        return R::failure("cannot open " + path.string() + ": " + reason());
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return R::failure("cannot open " + path.string() + ": " + reason());
    // A FIFO that does have a reader opens successfully, so it is this check, not ENXIO, that
    // refuses it.
    if (!S_ISREG(st.st_mode))
        return R::failure("cannot open " + path.string() + ": " + kindOf(st.st_mode) + " is there");
    // Emptying waits until the file is known to be regular, which is why O_TRUNC is not among the
    // open flags.
    if ((truncate && ::ftruncate(fd.get(), 0) != 0) || !clearNonBlocking(fd.get()))
        return R::failure("cannot open " + path.string() + ": " + reason());
    return fd;
}

Result<std::string> SafeFile::clearFor(const std::filesystem::path& path, mode_t keptType) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::string(); // nothing there
    // S_IFMT masks off the permission bits, so a regular file of any mode equals S_IFREG.
    if ((st.st_mode & S_IFMT) == keptType) return std::string();
    const std::string kind = kindOf(st.st_mode);
    struct stat folder {};
    const uid_t self = ::geteuid();
    if (st.st_uid != self)
        return Result<std::string>::failure(path.string() + ": " + kind + " of another user is there");
    // In a folder that others can write, the entry could be exchanged between the lstat above and
    // the removal below. Mode 0755 passes, 0775 is refused.
    if (::stat(path.parent_path().c_str(), &folder) != 0 || folder.st_uid != self ||
        (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return Result<std::string>::failure(path.string() + ": " + kind +
                                            " is there, in a folder that is not this user's alone");
    std::error_code ec;
    if (S_ISDIR(st.st_mode)) std::filesystem::remove_all(path, ec);
    else std::filesystem::remove(path, ec);
    if (ec) return Result<std::string>::failure("cannot remove " + kind + " at " + path.string() + ": " + ec.message());
    return kind;
}

} // namespace qv::sys
