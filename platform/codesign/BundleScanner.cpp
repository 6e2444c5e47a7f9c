/*
 * Walks a bundle folder depth first and builds a BundleScan of its folders, file digests, link
 * targets and nested bundles. Walker::walk lists one folder, then checks, classifies and records
 * each name, calling itself for sub-folders. Entries are opened relative to the descriptor of the
 * folder they were listed in, so renaming a parent folder meanwhile does not redirect the walk.
 * The first failure ends the scan with a status that shows the path concerned, and the partial
 * listing is dropped.
 */
#include "platform/codesign/BundleScanner.h"

#include "platform/codesign/BundleLayout.h"
#include "platform/io/UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qv::codesign {

namespace {

// Closing the stream also closes the descriptor that fdopendir took over.
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// A link target that can be written into the signature: components that are empty, ".",
// ".." or sealable names.
bool isSealableTarget(const std::string& target) {
    if (target.empty() || target.size() > BundleLayout::kMaxPathBytes) return false;
    size_t start = 0;
    for (;;) {
        const size_t slash = target.find('/', start);
        const std::string part =
            target.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // Absolute targets pass, since "/x" merely starts with an empty component. Whether a link
        // stays in the bundle is decided later by BundleScan::linkStaysInside, which needs the
        // whole listing.
        if (!part.empty() && part != "." && part != ".." && !BundleLayout::isSealableName(part)) return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

// Holds the state of one scan: the entry count and the listing grow across all levels of the
// recursion, so an instance serves a single walk followed by take(). It keeps a reference to the
// root, which must outlive it.
class Walker {
public:
    Walker(const BundleDirectory& root, std::string_view excluded) : root_(root), excluded_(excluded) {}

    CodeSignStatus walk(int dirfd, const std::string& prefix, size_t depth, bool insideNested) {
        // The names are read in full and the stream closed before any recursion, so each level
        // keeps just its folder's descriptor open. kMaxDepth thus also bounds the open
        // descriptors.
        auto names = list(dirfd, prefix);
        if (!names) return names.error();
        for (const auto& name : *names) {
            const std::string rel = prefix.empty() ? name : prefix + "/" + name;
            const std::string shown = (root_.path() / rel).string();
            if (!BundleLayout::isSealableName(name))
                return CodeSignStatus(errSecCSResourceNotSupported, {}, {shown + ": name cannot be sealed"});
            // The count covers folders and the excluded signature file too, and runs over the
            // whole bundle: entry 100000 passes, the next one fails.
            if (rel.size() > BundleLayout::kMaxPathBytes || ++entries_ > BundleLayout::kMaxEntries)
                return CodeSignStatus(errSecCSTooBig, {}, {shown});

            struct stat st {};
            if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                return CodeSignStatus(errSecCSResourcesInvalid, {}, {shown + ": " + std::strerror(errno)});

            if (S_ISDIR(st.st_mode)) {
                // The root is walked at depth 0, so folders nested 64 deep are accepted and one
                // more level is refused.
                if (depth + 1 > BundleLayout::kMaxDepth) return CodeSignStatus(errSecCSTooBig, {}, {shown});
                scan_.directories.insert(rel);
                // Only the outermost bundle is recorded: Contents/Library/A.app is listed, but
                // Contents/Library/A.app/Contents/B.xpc is not, because insideNested is passed
                // down. The contents of both are still hashed.
                const bool nested =
                    !insideNested && rel.starts_with("Contents/") && BundleLayout::isCodeBundleName(name);
                if (nested) scan_.nestedCode.push_back(rel);
                // O_NOFOLLOW and O_DIRECTORY make the open fail if the folder was replaced by a
                // link or a file since fstatat.
                io::UniqueFd sub(
                    ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!sub)
                    return CodeSignStatus(errSecCSResourcesInvalid, {},
                                          {shown + ": " + std::strerror(errno)});
                auto status = walk(sub.get(), rel, depth + 1, insideNested || nested);
                if (!status) return status;
            } else if (S_ISREG(st.st_mode)) {
                // Compares the full relative path, so the signature files of nested bundles are
                // hashed like other files and sealed by the outer bundle.
                if (rel == excluded_) continue;
                auto status = hashFile(dirfd, name, rel, shown);
                if (!status) return status;
            } else if (S_ISLNK(st.st_mode)) {
                // readlinkat cuts long targets silently. The spare byte reveals it: a result that
                // fills all 4097 bytes is over the limit and possibly incomplete, so it is refused
                // below.
                std::vector<char> buffer(BundleLayout::kMaxPathBytes + 1);
                const ssize_t n = ::readlinkat(dirfd, name.c_str(), buffer.data(), buffer.size());
                if (n < 0)
                    return CodeSignStatus(errSecCSResourcesInvalid, {},
                                          {shown + ": " + std::strerror(errno)});
                std::string target(buffer.data(), static_cast<size_t>(n));
                if (static_cast<size_t>(n) == buffer.size() || !isSealableTarget(target))
                    return CodeSignStatus(errSecCSResourceNotSupported, {},
                                          {shown + ": link cannot be sealed"});
                scan_.files.emplace(rel, ResourceEntry::symlink(std::move(target)));
            } else {
                return CodeSignStatus(errSecCSResourceNotSupported, {}, {shown});
            }
        }
        return {};
    }

    BundleScan take() { return std::move(scan_); }

private:
    CodeSignResult<std::vector<std::string>> list(int dirfd, const std::string& prefix) {
        const std::string shown = (root_.path() / prefix).string();
        // closedir will close the descriptor given to fdopendir, while the caller still needs
        // dirfd for fstatat and openat, hence the duplicate. It shares its read position with
        // dirfd, so the stream is rewound before reading.
        io::UniqueFd copy(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
        if (!copy)
            return sys::Failure(
                CodeSignStatus(errSecCSResourcesInvalid, {}, {shown + ": " + std::strerror(errno)}));
        std::unique_ptr<DIR, DirCloser> dir(::fdopendir(copy.get()));
        if (!dir)
            return sys::Failure(
                CodeSignStatus(errSecCSResourcesInvalid, {}, {shown + ": " + std::strerror(errno)}));
        // The stream owns the descriptor only once fdopendir has succeeded; releasing it earlier
        // would leak it on failure, and not at all would close it twice.
        copy.release();
        ::rewinddir(dir.get());
        std::vector<std::string> names;
        // readdir returns null both at the end and on an error; only errno tells them apart.
        errno = 0;
        while (const dirent* entry = ::readdir(dir.get())) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
            if (names.size() > BundleLayout::kMaxEntries)
                return sys::Failure(CodeSignStatus(errSecCSTooBig, {}, {shown}));
        }
        if (errno != 0)
            return sys::Failure(
                CodeSignStatus(errSecCSResourcesInvalid, {}, {shown + ": " + std::strerror(errno)}));
        // readdir gives no fixed order. Sorting makes the walk, and with it the order of
        // nestedCode and the first error reported, repeatable.
        std::sort(names.begin(), names.end());
        return names;
    }

    CodeSignStatus hashFile(int dirfd, const std::string& name, const std::string& rel,
                            const std::string& shown) {
        // The entry may have changed since fstatat. O_NONBLOCK keeps the open from hanging on a
        // FIFO put in its place, O_NOCTTY from acquiring a terminal, and the fstat below checks
        // the type of what was really opened.
        io::UniqueFd fd(
            ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (!fd) return CodeSignStatus(errSecCSResourcesInvalid, {}, {shown + ": " + std::strerror(errno)});
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
            return CodeSignStatus(errSecCSResourceNotSupported, {}, {shown});
        auto digest = Sha256::ofDescriptor(fd.get());
        if (!digest)
            return CodeSignStatus(errSecCSResourcesInvalid, {}, {shown + ": " + std::strerror(errno)});
        scan_.files.emplace(rel, ResourceEntry::file(*digest));
        return {};
    }

    const BundleDirectory& root_;
    std::string excluded_;
    size_t entries_ = 0;
    BundleScan scan_;
};

} // namespace

CodeSignResult<BundleScan> BundleScanner::scan(const BundleDirectory& root, std::string_view excluded) {
    Walker walker(root, excluded);
    auto status = walker.walk(root.fd(), "", 0, false);
    if (!status) return sys::Failure(status);
    return walker.take();
}

} // namespace qv::codesign
