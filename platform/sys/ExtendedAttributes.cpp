/*
 * Strips the extended attributes from a path and, when it is a real directory, from the tree below
 * it. clearRecursively walks the tree and hands each path to clearOne, which lists the names and
 * removes them one by one. The first error text met is kept while the walk goes on, and it decides
 * the result at the end.
 */
#include "platform/sys/ExtendedAttributes.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/xattr.h>
#include <vector>

namespace qv::sys {

namespace {

// Clears one file's attributes; returns the error text, empty when all went.
std::string clearOne(const std::filesystem::path& path) {
    std::vector<char> names;
    for (;;) {
        ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
        if (size < 0) return errno == ENOTSUP ? std::string() : path.string() + ": " + std::strerror(errno);
        if (size == 0) return {};
        names.resize(static_cast<size_t>(size));
        // The list can grow between the size query and this read; ERANGE then sends the loop back
        // to ask for the size again.
        size = ::llistxattr(path.c_str(), names.data(), names.size());
        if (size >= 0) {
            names.resize(static_cast<size_t>(size));
            break;
        }
        if (errno != ERANGE) return path.string() + ": " + std::strerror(errno);
    }
    std::string error;
    for (size_t at = 0; at < names.size();) {
        const char* name = names.data() + at;
        // Names lie back to back, each ended by a null byte: with "user.a" and "user.bc", at goes
        // 0, 7, 15 and the loop ends.
        size_t length = ::strnlen(name, names.size() - at);
        // ENODATA means the attribute is already gone, which counts as removed.
        if (::lremovexattr(path.c_str(), name) != 0 && errno != ENODATA && error.empty())
            error = path.string() + ": " + name + ": " + std::strerror(errno);
        at += length + 1;
    }
    return error;
}

} // namespace

Result<bool> ExtendedAttributes::clearRecursively(const std::filesystem::path& path) {
    std::string first = clearOne(path);
    std::error_code ec;
    if (std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) {
        std::filesystem::recursive_directory_iterator it(path, std::filesystem::directory_options::none, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            std::string error = clearOne(it->path());
            if (first.empty()) first = error;
        }
        if (ec && first.empty()) first = path.string() + ": " + ec.message();
    }
    if (!first.empty()) return Result<bool>::failure("cannot clear extended attributes of " + first);
    return true;
}

} // namespace qv::sys
