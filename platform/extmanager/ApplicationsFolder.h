#pragma once

#include <filesystem>

namespace qv::sysext {

// The Applications folder: $QUORVI_APPLICATIONS_DIR when set and not empty, else
// /Applications. Any thread.
class ApplicationsFolder {
public:
    static std::filesystem::path path();
    // Whether `bundle` lies inside the Applications folder (at any depth), both compared
    // with symbolic links and "." / ".." resolved, so that neither a link into the folder
    // nor a path that climbs out of it counts.
    static bool contains(const std::filesystem::path& bundle);
};

} // namespace qv::sysext
