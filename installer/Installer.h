#pragma once

#include "installer/AtomicInstall.h"
#include "installer/InstallError.h"
#include "installer/InstallLog.h"
#include "installer/InstallerSetup.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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
    // Removes the installed application: asks a running copy to quit, removes the bundle,
    // its desktop entry and its autostart entry. "Quorvi Removed" or "Quorvi Removal Failed".
    InstallOutcome uninstall();

    // <Applications folder>/Quorvi.app
    std::filesystem::path destination() const;
    const InstallLog& log() const { return log_; }

    // The steps, in the order run() takes them.
    // Quorvi.app beside the installer's bundle, or sourceMissing naming where it was expected.
    sys::Result<std::filesystem::path, InstallError> locateSourceApp() const;
    // The bundle's version as users see it: CFBundleShortVersionString ("0.1.0"), else its
    // CFBundleVersion, when its Info.plist has one as a text.
    static std::optional<std::string> bundleVersion(const std::filesystem::path& bundle);
    void quitRunningCopy() const;
    // Waits up to `wait` until no Quorvi is registered as running; false when one still is.
    bool awaitNoRunningCopy(std::chrono::milliseconds wait) const;
    // The privileged staged install (quorvi-install-privileged through pkexec); success only
    // when the destination afterwards holds the source's signature, whatever pkexec said.
    // The failure is the reason for the user.
    sys::Result<void> copyWithAdmin(const std::filesystem::path& source,
                                    const std::filesystem::path& dest) const;
    // pkexec's arguments for quorvi-install-privileged with these arguments.
    std::vector<std::string> privilegedArgv(const std::vector<std::string>& arguments) const;
    // The arguments given to pkexec for it.
    std::vector<std::string> privilegedCommand(const std::filesystem::path& source,
                                               const std::filesystem::path& dest) const;
    sys::Result<void, InstallError> verifyInstalled(const std::string& expectedVersion,
                                                    const std::filesystem::path& source) const;
    void registerWithLaunchServices(const std::filesystem::path& app) const;
    void clearPreviewWindowFrameDefaults() const;
    sys::Result<void, InstallError> launchInstalledApp() const;

    // The desktop entry registerWithLaunchServices writes.
    std::filesystem::path desktopEntryFile() const;
    // Where the cameras of an installed Quorvi appear.
    static std::string camerasHint();
    // The fixed script the privileged step runs by when the package's program is absent:
    // copies $1 (quorvi-install-privileged) into a new root-owned folder and runs that copy
    // with the remaining arguments.
    static const char* const kPrivilegedScript;

private:
    // The installed copy's version.
    sys::Result<std::string, InstallError> install();
    std::filesystem::path iconOf(const std::filesystem::path& app) const;
    void say(const std::string& message) const { log_.log(message); }

    InstallerSetup setup_;
    InstallLog log_;
    AtomicInstall atomicInstall_;
};

} // namespace qv::installer
