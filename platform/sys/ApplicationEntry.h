#pragma once

#include "platform/sys/Result.h"

#include <filesystem>

namespace qv::sys {

// The desktop entry that puts the installed Quorvi into the desktop's application menu:
// <folder>/com.lantrel.QuorviMac.desktop, naming the bundle's program and, as Icon=, the
// absolute path of the icon the bundle carries (Contents/Resources/AppIcon.svg, else
// MenuBarIcon.svg). Written by the installer and by Move to Applications. Any thread.
class ApplicationEntry {
public:
    static std::filesystem::path file(const std::filesystem::path& folder);
    // Writes the entry for `program` in `bundle`; the entry's path, or why not.
    static Result<std::filesystem::path> write(const std::filesystem::path& bundle,
                                               const std::filesystem::path& program,
                                               const std::filesystem::path& folder);
    // $XDG_DATA_HOME/applications (~/.local/share/applications).
    static Result<std::filesystem::path> userFolder();
};

} // namespace qv::sys
