#pragma once

#include "platform/codesign/CodeSignResult.h"
#include "platform/io/UniqueFd.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace qv::codesign {

// An open bundle folder. Everything inside it is reached through its descriptor, one path
// component at a time, never following a symbolic link: what is checked is what is read,
// even if someone swaps folders for links meanwhile.
class BundleDirectory {
public:
    // Opens the folder at `path` (a link in `path` itself is followed: the bundle may be
    // reached through one). errSecCSStaticCodeNotFound when there is no folder there.
    static CodeSignResult<BundleDirectory> open(const std::filesystem::path& path);
    // The sub-folder at `relative` ("a/b/c.systemextension").
    CodeSignResult<BundleDirectory> subdirectory(std::string_view relative) const;

    int fd() const { return fd_.get(); }
    // The path it was opened at (for messages).
    const std::filesystem::path& path() const { return path_; }

    // Opens the regular file at `relative` for reading; an invalid descriptor with `error`
    // set (ENOENT when it is missing, ELOOP or ENOTDIR when a link stands in the way,
    // EINVAL when it is not a regular file) on failure.
    io::UniqueFd openFile(std::string_view relative, int& error) const;
    // Reads a regular file of at most maxBytes bytes; errSecCSResourcesInvalid with the
    // reason otherwise, or `missingStatus` when nothing is there.
    CodeSignResult<std::string> readFile(std::string_view relative, size_t maxBytes,
                                         OSStatus missingStatus) const;
    // Whether anything (a file, folder or link) is at `relative`.
    bool contains(std::string_view relative) const;

private:
    BundleDirectory(io::UniqueFd fd, std::filesystem::path path)
        : fd_(std::move(fd)), path_(std::move(path)) {}

    io::UniqueFd fd_;
    std::filesystem::path path_;
};

} // namespace qv::codesign
