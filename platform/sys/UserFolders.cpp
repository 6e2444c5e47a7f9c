/*
 * Resolves the user's home, state and data folders from the environment. The state and data
 * lookups share one helper, which takes its variable's value or appends a default to home(), so a
 * home() failure reaches their callers too.
 */
#include "platform/sys/UserFolders.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace qv::sys {

namespace fs = std::filesystem;

namespace {

Result<fs::path> xdgFolder(const char* variable, const fs::path& belowHome) {
    const char* value = std::getenv(variable);
    if (value && value[0] == '/') return fs::path(value);
    auto home = UserFolders::home();
    if (!home) return home;
    return *home / belowHome;
}

} // namespace

Result<fs::path> UserFolders::home() {
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return fs::path(home);
    // Reached when HOME is unset, empty or relative, such as "work".
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
        return fs::path(pw->pw_dir);
    return Result<fs::path>::failure("no home folder: HOME is not set and the user has none");
}

Result<fs::path> UserFolders::stateHome() { return xdgFolder("XDG_STATE_HOME", ".local/state"); }

Result<fs::path> UserFolders::dataHome() { return xdgFolder("XDG_DATA_HOME", ".local/share"); }

} // namespace qv::sys
