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
    // The signing command the privileged install verifies the staged copy with (absolute:
    // it runs as root, with root's environment).
    std::filesystem::path codesignProgram;
    // The defaults command (quorvi-defaults) that clears the preview-placement keys.
    std::filesystem::path defaultsProgram;
    // Where the application's desktop entry is written ($XDG_DATA_HOME/applications).
    std::filesystem::path desktopEntryFolder;
    // pkexec, or a stand-in; a bare name is looked up in $PATH.
    std::string adminProgram = "pkexec";
    // The operating-system major version that picks the extension-approval hint.
    int systemMajorVersion = 15;
    // How long a running copy of the application gets to quit.
    std::chrono::milliseconds quitWait{1000};

    // The installer as started: its bundle (or, outside a bundle, the folder of its
    // program), helpers beside its program, the Applications folder of
    // $QUORVI_APPLICATIONS_DIR, the log in the user's state folder.
    static InstallerSetup forThisProgram();
};

} // namespace qv::installer
