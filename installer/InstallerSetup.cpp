/*
 * Works out the paths an Installer works with, partly from where the running program lies and
 * partly from the user's folders. Fields not assigned here, such as quitWait and
 * packagedPrivilegedProgram, keep their defaults from the struct, and main() sets allowDowngrade
 * on the result afterwards.
 */
#include "installer/InstallerSetup.h"

#include "installer/AdminCommand.h"
#include "installer/InstallLog.h"

#include "platform/extmanager/ApplicationsFolder.h"
#include "platform/extmanager/MainBundle.h"
#include "platform/sys/LoginItem.h"
#include "platform/sys/SystemProgram.h"
#include "platform/sys/UserFolders.h"
#include <cstdlib>

namespace qv::installer {

InstallerSetup InstallerSetup::forThisProgram() {
    InstallerSetup setup;
    const std::filesystem::path programFolder = extmanager::MainBundle::executableFolder();
    auto bundle = extmanager::MainBundle::path();
    setup.installerBundle = bundle ? *bundle : programFolder;
    setup.applicationsFolder = extmanager::ApplicationsFolder::path();
    setup.logFile = InstallLog::defaultFile();
    setup.privilegedProgram = programFolder / "quorvi-install-privileged";
    setup.adminProgram = sys::SystemProgram::pkexec();
    setup.defaultsProgram = programFolder / "quorvi-defaults";
    auto data = sys::UserFolders::dataHome();
    setup.desktopEntryFolder = data ? *data / "applications" : std::filesystem::path("applications");
    setup.opener = sys::SystemProgram::find("xdg-open");
    // The LoginItem is built only to ask for its entry's path; keeping the parent folder makes
    // this setup follow LoginItem's own rule.
    setup.autostartFolder = sys::LoginItem("com.lantrel.QuorviMac", {}).entryPath().parent_path();
    return setup;
}

} // namespace qv::installer
