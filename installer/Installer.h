#pragma once

#include "installer/AtomicInstall.h"
#include "installer/InstallError.h"
#include "installer/InstallLog.h"
#include "installer/InstallerSetup.h"

#include <filesystem>
#include <optional>
#include <string>

namespace qv::installer {

// What the installer tells the user at the end: the alert's two texts and whether it is the
// success alert (informational) or the failure alert (critical, exit status 1).
struct InstallOutcome {
    bool succeeded = false;
    std::string messageText;
    std::string informativeText;
    int exitStatus() const { return succeeded ? 0 : 1; }
};

// The installation of Quorvi.app from beside the installer into the Applications folder,
// step by step, each logged: locate the payload, check its signature, ask a running copy to
// quit, the staged install (unprivileged, else with administrator rights through the admin
// command), verify what is in place, register the desktop entry, clear the preview
// placement, launch the installed application. Every step runs synchronously on the calling
// (main) thread; run() returns the alert to show.
class Installer {
public:
    static constexpr const char* kAppBundleID = "com.lantrel.QuorviMac";
    static constexpr const char* kAppName = "Quorvi.app";

    explicit Installer(InstallerSetup setup);

    InstallOutcome run();

    // <Applications folder>/Quorvi.app
    std::filesystem::path destination() const;
    const InstallLog& log() const { return log_; }

    // The steps, in the order run() takes them.
    // Quorvi.app beside the installer's bundle, or sourceMissing naming where it was expected.
    sys::Result<std::filesystem::path, InstallError> locateSourceApp() const;
    // The bundle's CFBundleVersion, when its Info.plist has one as a text.
    static std::optional<std::string> bundleVersion(const std::filesystem::path& bundle);
    void quitRunningCopy() const;
    // The privileged staged install; true when the command succeeded and the destination
    // exists afterwards.
    bool copyWithAdmin(const std::filesystem::path& source, const std::filesystem::path& dest) const;
    sys::Result<void, InstallError> verifyInstalled(const std::string& expectedVersion,
                                                    const std::filesystem::path& source) const;
    void registerWithLaunchServices(const std::filesystem::path& app) const;
    void clearPreviewWindowFrameDefaults() const;
    sys::Result<void, InstallError> launchInstalledApp() const;

    // The desktop entry registerWithLaunchServices writes.
    std::filesystem::path desktopEntryFile() const;
    // Where the user approves the camera extension on that system release.
    static std::string approvalHint(int systemMajorVersion);

private:
    // The installed copy's version.
    sys::Result<std::string, InstallError> install();
    void say(const std::string& message) const { log_.log(message); }

    InstallerSetup setup_;
    InstallLog log_;
    AtomicInstall atomicInstall_;
};

} // namespace qv::installer
