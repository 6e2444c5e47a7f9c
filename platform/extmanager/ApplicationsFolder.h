#pragma once

#include "platform/sys/Result.h"

#include <filesystem>

namespace qv::extmanager {

// Where Quorvi.app is installed, and whether a bundle counts as installed. The installer,
// the application's "Move to Applications" and the extension manager's location check all
// ask this class, so that they agree. Any thread.
//
// The Applications folder is, in this order: $QUORVI_APPLICATIONS_DIR when set and not
// empty; /Applications when that exists; else the user's own ~/Applications ($HOME), which
// create() makes when it is missing (no administrator rights needed).
//
// Besides it, the Debian package installs the application root-owned under /opt/quorvi
// (packageFolder()). A bundle there counts as installed when root owns it and every folder
// above it and none of them can be written by group or others, so that no user can change
// what runs from there.
class ApplicationsFolder {
public:
    static std::filesystem::path path();
    // path(), created (0755, with its parents) when it does not exist yet.
    static sys::Result<std::filesystem::path> create();

    // /opt/quorvi
    static std::filesystem::path packageFolder();

    // Whether `bundle` is an installed copy: inside the Applications folder (at any depth),
    // or one the package installed (installedByPackage with packageFolder()). Paths are
    // compared with symbolic links and "." / ".." resolved, so that neither a link into the
    // folder nor a path that climbs out of it counts.
    static bool contains(const std::filesystem::path& bundle);
    // Whether `bundle` (resolved) lies inside `folder` (resolved), at any depth.
    static bool inside(const std::filesystem::path& bundle, const std::filesystem::path& folder);
    // Whether `bundle` exists inside `folder` and it, the folder and every folder above them
    // are owned by root and writable neither by group nor by others.
    static bool installedByPackage(const std::filesystem::path& bundle, const std::filesystem::path& folder);
};

} // namespace qv::extmanager
