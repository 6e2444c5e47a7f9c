/*
 * Finds the Applications folder and tests whether a bundle lies in it by comparing resolved paths
 * component by component, so /ApplicationsOld does not match /Applications.
 */
#include "platform/extmanager/ApplicationsFolder.h"

#include <cstdlib>

namespace qv::sysext {

std::filesystem::path ApplicationsFolder::path() {
    if (const char* dir = std::getenv("QUORVI_APPLICATIONS_DIR"); dir && *dir) return dir;
    return "/Applications";
}

bool ApplicationsFolder::contains(const std::filesystem::path& bundle) {
    std::error_code ec;
    const auto folder = std::filesystem::weakly_canonical(path(), ec);
    if (ec) return false;
    const auto resolved = std::filesystem::weakly_canonical(bundle, ec);
    if (ec) return false;
    auto f = folder.begin();
    auto b = resolved.begin();
    for (; f != folder.end(); ++f, ++b) {
        if (f->empty()) continue; // a trailing separator
        if (b == resolved.end() || *f != *b) return false;
    }
    // With nothing left after the folder's own components, the bundle is the folder itself and
    // does not count.
    return b != resolved.end();
}

} // namespace qv::sysext
