/*
 * Finds executables in two fixed system folders, with an environment override for pkexec alone.
 */
#include "platform/sys/SystemProgram.h"

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace qv::sys {

std::filesystem::path SystemProgram::find(std::string_view name) {
    // A slash could lead out of the two folders.
    if (name.empty() || name.find('/') != std::string_view::npos) return {};
    for (const char* folder : {"/usr/bin/", "/bin/"}) {
        const std::string candidate = folder + std::string(name);
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

std::filesystem::path SystemProgram::pkexec() {
    // A relative value is ignored; an absolute one that is not executable gives an empty path,
    // without falling back to find.
    if (const char* chosen = std::getenv("QUORVI_PKEXEC"); chosen && *chosen == '/')
        return ::access(chosen, X_OK) == 0 ? std::filesystem::path(chosen) : std::filesystem::path();
    return find("pkexec");
}

} // namespace qv::sys
