/*
 * Picks the folder applications are installed in and judges whether a bundle counts as installed.
 * path() consults the environment and the disk on each call and stores nothing, so create() takes
 * its answer once and works on that value. contains() accepts a bundle under path() by location
 * alone, but under the package folder it also demands the ownership walk of installedByPackage().
 * A path that cannot be resolved or examined counts as not installed.
 */
#include "platform/extmanager/ApplicationsFolder.h"

#include "platform/sys/UserFolders.h"

#include <cstdlib>
#include <sys/stat.h>

namespace qv::extmanager {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSystemFolder = "/Applications";
constexpr const char* kPackageFolder = "/opt/quorvi";

bool isDirectory(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// Owned by root and writable by nobody else (no group or other write bit); a symbolic link
// is judged by what it names, as every path here is resolved first.
bool rootOwnedNotShared(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    // Mode 0755 masked with 022 gives 0 and passes; 0775 leaves 020 and fails.
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

fs::path ApplicationsFolder::path() {
    if (const char* dir = std::getenv("QUORVI_APPLICATIONS_DIR"); dir && *dir) return dir;
    if (isDirectory(kSystemFolder)) return kSystemFolder;
    auto home = sys::UserFolders::home();
    return home ? *home / "Applications" : fs::path(kSystemFolder);
}

sys::Result<fs::path> ApplicationsFolder::create() {
    const fs::path folder = path();
    if (isDirectory(folder)) return folder;
    std::error_code ec;
    fs::create_directories(folder, ec);
    // Another process may make the folder at the same moment, so an error counts only while there
    // is still no folder.
    if (ec && !isDirectory(folder))
        return sys::Failure("cannot create the Applications folder " + folder.string() + ": " + ec.message());
    // Creation is subject to the umask (077 would leave 0700), so the mode is set explicitly.
    fs::permissions(folder,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    ec);
    return folder;
}

fs::path ApplicationsFolder::packageFolder() {
    return kPackageFolder;
}

bool ApplicationsFolder::inside(const fs::path& bundle, const fs::path& folder) {
    std::error_code ec;
    const auto resolvedFolder = fs::weakly_canonical(folder, ec);
    if (ec) return false;
    const auto resolved = fs::weakly_canonical(bundle, ec);
    if (ec) return false;
    auto f = resolvedFolder.begin();
    auto b = resolved.begin();
    for (; f != resolvedFolder.end(); ++f, ++b) {
        if (f->empty()) continue; // a trailing separator
        // Whole components are compared, so /Applications2/A.app is not inside /Applications.
        if (b == resolved.end() || *f != *b) return false;
    }
    return b != resolved.end() && !b->empty();
}

bool ApplicationsFolder::installedByPackage(const fs::path& bundle, const fs::path& folder) {
    if (!inside(bundle, folder)) return false;
    std::error_code ec;
    fs::path at = fs::canonical(bundle, ec);
    if (ec) return false;
    for (;;) {
        if (!rootOwnedNotShared(at)) return false;
        // The root is its own parent: without this test after its check, the walk would never end.
        if (at == at.root_path()) return true;
        at = at.parent_path();
    }
}

bool ApplicationsFolder::contains(const fs::path& bundle) {
    return inside(bundle, path()) || installedByPackage(bundle, packageFolder());
}

} // namespace qv::extmanager
