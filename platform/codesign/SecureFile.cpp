/*
 * Reads small files under a size limit, and writes files so that a failed write leaves no partial
 * result under the target name. Creating refuses a path that already exists, while replacing
 * prepares a temporary file beside the target and renames it over. Both writers set the mode,
 * write and flush before reporting success, and remove their own file on failure.
 */
#include "platform/codesign/SecureFile.h"

#include "platform/io/FdIo.h"
#include "platform/io/UniqueFd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::codesign {

namespace {

CodeSignStatus ioFailure(const std::string& what, const std::filesystem::path& path, int error) {
    return CodeSignStatus(errSecCSInternalError, what + " " + path.string() + ": " + std::strerror(error));
}

} // namespace

CodeSignResult<std::string> SecureFile::read(const std::filesystem::path& path, size_t maxBytes) {
    // Without blocking: a FIFO in the file's place is refused below instead of waited on.
    io::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return sys::Failure(ioFailure("cannot open", path, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return sys::Failure(ioFailure("cannot read", path, errno));
    // Checked on the open descriptor, not on the path, so the file examined is the same one that
    // is read below.
    if (!S_ISREG(st.st_mode))
        return sys::Failure(CodeSignStatus(errSecParam, "not a regular file: " + path.string()));
    // An early refusal that saves reading a large file; the loop enforces the limit again, because
    // a file can grow after fstat and some report a size of 0.
    if (static_cast<uint64_t>(st.st_size) > maxBytes)
        return sys::Failure(CodeSignStatus(errSecParam, "file too large: " + path.string()));
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return sys::Failure(ioFailure("cannot read", path, errno));
        }
        if (n == 0) break;
        // Tested before appending, so the content never exceeds the limit. With a maximum of 5000,
        // reads of 4096 and 904 bytes pass, and one further byte is refused.
        if (content.size() + static_cast<size_t>(n) > maxBytes)
            return sys::Failure(CodeSignStatus(errSecParam, "file too large: " + path.string()));
        content.append(buffer, static_cast<size_t>(n));
    }
    return content;
}

CodeSignStatus SecureFile::create(const std::filesystem::path& path, std::string_view content, mode_t mode) {
    // O_EXCL makes an existing name fail with EEXIST, even a dangling link, so the unlink below
    // can only follow a creation by this call.
    io::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd) return ioFailure("cannot create", path, errno);
    // open applies the umask to the mode, so it is set again to get exactly what the caller asked
    // for.
    if (::fchmod(fd.get(), mode) != 0 || !io::FdIo::writeAll(fd.get(), content) || ::fsync(fd.get()) != 0) {
        const int error = errno;
        ::unlink(path.c_str());
        return ioFailure("cannot write", path, error);
    }
    return {};
}

CodeSignStatus SecureFile::replace(const std::filesystem::path& path, std::string_view content, mode_t mode) {
    // Beside the target because rename works only within one file system. mkostemp overwrites the
    // six X characters in place, so afterwards this string holds the real name.
    std::string temp = path.string() + ".XXXXXX";
    io::UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd) return ioFailure("cannot create", temp, errno);
    // mkostemp creates the file with mode 0600, so content is written only after the requested
    // mode is set. Until the rename succeeds the old file stays untouched; if the target is a
    // symbolic link, the link itself is replaced and not the file it points to.
    if (::fchmod(fd.get(), mode) != 0 || !io::FdIo::writeAll(fd.get(), content) || ::fsync(fd.get()) != 0 ||
        ::rename(temp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return ioFailure("cannot write", path, error);
    }
    return {};
}

} // namespace qv::codesign
