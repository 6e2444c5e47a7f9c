/*
 * Collects the paths of a normal run from the program's location, the user's folders and the
 * system version. Fields not assigned here, the administrator program and the quit wait, keep
 * their defaults from the struct.
 */
#include "installer/InstallerSetup.h"

#include "installer/InstallLog.h"
#include "platform/extmanager/ApplicationsFolder.h"
#include "platform/extmanager/MainBundle.h"
#include "platform/extmanager/SystemVersion.h"
#include "platform/sys/UserFolders.h"

namespace qv::installer {

InstallerSetup InstallerSetup::forThisProgram() {
    InstallerSetup setup;
    const std::filesystem::path programFolder = sysext::MainBundle::executableFolder();
    auto bundle = sysext::MainBundle::path();
    setup.installerBundle = bundle ? *bundle : programFolder;
    setup.applicationsFolder = sysext::ApplicationsFolder::path();
    setup.logFile = InstallLog::defaultFile();
    setup.codesignProgram = programFolder / "quorvi-codesign";
    setup.defaultsProgram = programFolder / "quorvi-defaults";
    auto data = sys::UserFolders::dataHome();
    // Without a data folder the entry goes to "applications" relative to the current directory, so
    // the path is never empty.
    setup.desktopEntryFolder = data ? *data / "applications" : std::filesystem::path("applications");
    setup.systemMajorVersion = sysext::SystemVersion::majorVersion();
    return setup;
}

} // namespace qv::installer
