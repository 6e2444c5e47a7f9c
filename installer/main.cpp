// The Quorvi installer: installs Quorvi.app from beside it into the Applications folder and
// reports the outcome in one alert. With --batch (or where there is no display) it shows no
// alert: the alert's texts go to standard output and the exit status tells the outcome.
#include "installer/Installer.h"
#include "installer/InstallerSetup.h"
#include "installer/ui/InstallAlert.h"

#include <QApplication>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace {

void printUsage(std::ostream& out) {
    out << "usage: QuorviInstaller [--batch] [--allow-downgrade] [--uninstall]\n"
           "  Installs Quorvi.app (found beside \"Install Quorvi.app\") into the Applications folder\n"
           "  ($QUORVI_APPLICATIONS_DIR, else /Applications where it exists, else ~/Applications,\n"
           "  created when missing) and launches it.\n"
           "  --batch            no alert: print its texts, exit 0 on success and 1 on failure\n"
           "  --allow-downgrade  install even when the installed Quorvi has a higher version\n"
           "  --uninstall        remove the installed Quorvi, its menu entry and its login item\n";
}

bool hasDisplay() {
    for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(variable);
        if (value && *value) return true;
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    bool batch = false;
    bool uninstall = false;
    bool allowDowngrade = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--batch") == 0) {
            batch = true;
        } else if (std::strcmp(argv[i], "--uninstall") == 0) {
            uninstall = true;
        } else if (std::strcmp(argv[i], "--allow-downgrade") == 0) {
            allowDowngrade = true;
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            printUsage(std::cout);
            return 0;
        } else {
            std::cerr << "QuorviInstaller: unknown option " << argv[i] << "\n";
            printUsage(std::cerr);
            return 2;
        }
    }
    std::signal(SIGPIPE, SIG_IGN);

    auto setup = qv::installer::InstallerSetup::forThisProgram();
    setup.allowDowngrade = allowDowngrade;
    qv::installer::Installer installer(std::move(setup));
    auto act = [&] { return uninstall ? installer.uninstall() : installer.run(); };
    if (batch || !hasDisplay()) {
        const auto outcome = act();
        std::cout << outcome.messageText << "\n\n" << outcome.informativeText << std::endl;
        return outcome.exitStatus();
    }

    // A regular application in front of the others, so that the alert is seen.
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Install Quorvi"));
    QApplication::setDesktopFileName(QStringLiteral("com.lantrel.QuorviMac.Install"));
    const auto outcome = act();
    qv::installer::ui::showInstallAlert(outcome);
    return outcome.exitStatus();
}
