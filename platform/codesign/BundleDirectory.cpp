/*
 * Reads files and directories of a bundle relative to an open directory descriptor, so renaming
 * the bundle midway does not redirect later lookups. Relative paths are walked by openBeneath,
 * which refuses links, empty components, "." and "..". openFile adds the demand for a regular
 * file, and readFile turns the errno values of both into code signing statuses. The stored path
 * serves messages only.
 */
#include "platform/codesign/BundleDirectory.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qv::codesign {

namespace {

// Empty components are kept so that openBeneath can reject them: "a//b" gives "a", "", "b", and
// "/a" gives "", "a", which rules out absolute paths.
std::vector<std::string> components(std::string_view relative) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= relative.size()) {
        const size_t slash = relative.find('/', start);
        const size_t end = slash == std::string_view::npos ? relative.size() : slash;
        parts.emplace_back(relative.substr(start, end - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return parts;
}

bool isPlainComponent(const std::string& part) {
    return !part.empty() && part != "." && part != "..";
}

// Opens `relative` below dirfd one component at a time without following links; the last
// component with `lastFlags`.
io::UniqueFd openBeneath(int dirfd, std::string_view relative, int lastFlags, int& error) {
    const auto parts = components(relative);
    io::UniqueFd current;
    int at = dirfd;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (!isPlainComponent(parts[i])) {
            error = EINVAL;
            return {};
        }
        const bool last = i + 1 == parts.size();
        // O_NOFOLLOW guards just the final component of an open, which is why the path is opened
        // piece by piece. O_NOCTTY keeps a terminal device from becoming the controlling terminal.
        const int flags = (last ? lastFlags : O_RDONLY | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
        io::UniqueFd next(::openat(at, parts[i].c_str(), flags));
        if (!next) {
            error = errno;
            return {};
        }
        // The assignment closes the previous directory, which is no longer needed once the next
        // one is open. The caller's dirfd is only borrowed and stays open.
        current = std::move(next);
        at = current.get();
    }
    return current;
}

} // namespace

CodeSignResult<BundleDirectory> BundleDirectory::open(const std::filesystem::path& path) {
    // Links in the bundle's own path are followed; the ban on them starts below this directory.
    io::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return sys::Failure(
            CodeSignStatus(errSecCSStaticCodeNotFound, {}, {path.string() + ": " + std::strerror(errno)}));
    return BundleDirectory(std::move(fd), path);
}

CodeSignResult<BundleDirectory> BundleDirectory::subdirectory(std::string_view relative) const {
    int error = 0;
    auto fd = openBeneath(fd_.get(), relative, O_RDONLY | O_DIRECTORY, error);
    const auto path = path_ / std::string(relative);
    if (!fd)
        return sys::Failure(
            CodeSignStatus(errSecCSStaticCodeNotFound, {}, {path.string() + ": " + std::strerror(error)}));
    return BundleDirectory(std::move(fd), path);
}

io::UniqueFd BundleDirectory::openFile(std::string_view relative, int& error) const {
    auto fd = openBeneath(fd_.get(), relative, O_RDONLY | O_NONBLOCK, error);
    if (!fd) return fd;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        error = errno;
        return {};
    }
    // A directory or a FIFO can be opened read-only as well, so the type is checked on the
    // descriptor itself, where it cannot change between check and use.
    if (!S_ISREG(st.st_mode)) {
        error = EINVAL;
        return {};
    }
    // Regular files never block; the flag only kept a FIFO from stalling the open.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

CodeSignResult<std::string> BundleDirectory::readFile(std::string_view relative, size_t maxBytes,
                                                      OSStatus missingStatus) const {
    const std::string shown = (path_ / std::string(relative)).string();
    int error = 0;
    auto fd = openFile(relative, error);
    if (!fd) {
        // The caller chooses the status for a missing file, since what absence means depends on
        // the file.
        if (error == ENOENT) return sys::Failure(CodeSignStatus(missingStatus, {}, {shown + ": missing"}));
        // ELOOP comes from a link as the last component, ENOTDIR from a link or file where a
        // directory was needed, and EINVAL from a refused component or a file of another type.
        if (error == ELOOP || error == EINVAL || error == ENOTDIR)
            return sys::Failure(CodeSignStatus(errSecCSRegularFile, {}, {shown + ": not a regular file"}));
        return sys::Failure(
            CodeSignStatus(errSecCSResourcesInvalid, {}, {shown + ": " + std::strerror(error)}));
    }
    std::string content;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return sys::Failure(
                CodeSignStatus(errSecCSResourcesInvalid, {}, {shown + ": " + std::strerror(errno)}));
        }
        if (n == 0) break;
        // Counted on the bytes read, not on a size asked beforehand, so a file that grows
        // meanwhile is still bounded. Exactly maxBytes passes: with a limit of 20000, reads of
        // 16384 and 3616 fit, and one byte more fails.
        if (content.size() + static_cast<size_t>(n) > maxBytes)
            return sys::Failure(CodeSignStatus(
                errSecCSTooBig, {}, {shown + ": larger than " + std::to_string(maxBytes) + " bytes"}));
        content.append(buffer, static_cast<size_t>(n));
    }
    return content;
}

bool BundleDirectory::contains(std::string_view relative) const {
    const auto parts = components(relative);
    if (parts.empty()) return false;
    // For "a/b/c" the parent "a/b" is opened without following links and "c" is looked up in it; a
    // name without a slash is looked up in the bundle directory.
    const auto slash = relative.rfind('/');
    int error = 0;
    io::UniqueFd parent;
    int at = fd_.get();
    if (slash != std::string_view::npos) {
        parent = openBeneath(fd_.get(), relative.substr(0, slash), O_RDONLY | O_DIRECTORY, error);
        if (!parent) return false;
        at = parent.get();
    }
    struct stat st {};
    // The entry is not opened, so an unreadable file counts as present, and so does a link whose
    // target is missing.
    return ::fstatat(at, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

} // namespace qv::codesign
