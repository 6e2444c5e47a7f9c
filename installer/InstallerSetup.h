#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace qv::installer {

// Where the installer finds and puts things. forThisProgram() is what a user's run uses;
// tests build their own.
struct InstallerSetup {
    // The installer's own bundle ("Install Quorvi.app"); Quorvi.app is looked for beside it.
    std::filesystem::path installerBundle;
    // The Applications folder; the application goes to <folder>/Quorvi.app.
    std::filesystem::path applicationsFolder;
    std::filesystem::path logFile;
    // The step run as root: quorvi-install-privileged beside the installer's program (copied
    // root-owned before it runs), and the Debian package's root-owned copy that its polkit
    // action com.lantrel.quorvi.install names (used when present).
    std::filesystem::path privilegedProgram;
    std::filesystem::path packagedPrivilegedProgram = "/usr/libexec/quorvi/quorvi-install-privileged";
    // The defaults command (quorvi-defaults) that clears the preview-placement keys.
    std::filesystem::path defaultsProgram;
    // Where the application's desktop entry is written ($XDG_DATA_HOME/applications).
    std::filesystem::path desktopEntryFolder;
    // pkexec by absolute path (empty where the system has none), or a stand-in.
    std::filesystem::path adminProgram;
    // The desktop's opener (xdg-open by absolute path), tried when the program cannot start.
    std::filesystem::path opener;
    // Install a lower version over a higher one (--allow-downgrade).
    bool allowDowngrade = false;
    // Where the autostart entry of the application lives ($XDG_CONFIG_HOME/autostart).
    std::filesystem::path autostartFolder;
    // How long a running copy of the application gets to quit.
    std::chrono::milliseconds quitWait{1000};

    // The installer as started: its bundle (or, outside a bundle, the folder of its
    // program), helpers beside its program, the Applications folder (ApplicationsFolder),
    // the log in the user's state folder, pkexec from /usr/bin or /bin ($QUORVI_PKEXEC when
    // it is an absolute path: a stand-in for tests and for other polkit front ends).
    static InstallerSetup forThisProgram();
};

} // namespace qv::installer
