/*
 * Fills a desktop entry in memory and saves it under a fixed file name, so writing to the same
 * folder again targets the same path; write() leaves the choice of folder to its caller, and
 * userFolder() supplies the per-user one.
 */
#include "platform/sys/ApplicationEntry.h"

#include "platform/sys/DesktopEntry.h"
#include "platform/sys/UserFolders.h"

namespace qv::sys {

namespace fs = std::filesystem;

fs::path ApplicationEntry::file(const fs::path& folder) {
    return folder / "com.lantrel.QuorviMac.desktop";
}

Result<fs::path> ApplicationEntry::userFolder() {
    auto data = UserFolders::dataHome();
    if (!data) return Failure(data.error());
    return *data / "applications";
}

Result<fs::path> ApplicationEntry::write(const fs::path& bundle, const fs::path& program,
                                         const fs::path& folder) {
    DesktopEntry entry;
    entry.name = "Quorvi";
    entry.comment = "iPhone as a camera";
    entry.exec = {program.string()};
    entry.extraKeys = {{"Categories", "AudioVideo;Video;"}, {"StartupNotify", "false"}};
    // Normalising is purely lexical: "./x/../Q.app" run from /opt gives
    // /opt/Q.app/Contents/Resources, with symbolic links left unresolved.
    const fs::path resources = fs::absolute(bundle).lexically_normal() / "Contents/Resources";
    std::error_code ec;
    for (const char* icon : {"AppIcon.svg", "MenuBarIcon.svg"}) {
        // With `ec`, a missing or unreadable icon counts as false instead of throwing; if neither
        // exists, the entry simply gets no Icon key.
        if (fs::is_regular_file(resources / icon, ec)) {
            entry.extraKeys.emplace_back("Icon", (resources / icon).string());
            break;
        }
    }
    const fs::path path = file(folder);
    if (auto written = entry.writeTo(path); !written) return Failure(written.error());
    return path;
}

} // namespace qv::sys
