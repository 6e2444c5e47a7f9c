// quorvi-install-privileged: the installer's step that runs as root (through pkexec, with the
// Debian package's polkit action com.lantrel.quorvi.install when installed at
// /usr/libexec/quorvi). It installs SOURCE at DEST exactly as the ordinary install does
// (AtomicInstall: root-owned staging copy with normalised modes, no links out of the bundle
// and no special files, the staged copy verified by this program's own code, one atomic
// exchange), under the trust of the copy already at DEST (InstallPolicy).
//
// usage: quorvi-install-privileged [--allow-downgrade] SOURCE DEST
// Both must be named Quorvi.app. Exit 0 when installed; 1 with the reason as the last line
// of standard error; 2 for a wrong command line.
#include "installer/AtomicInstall.h"
#include "installer/InstallPolicy.h"

#include <cstring>
#include <filesystem>
#include <iostream>
#include <sys/stat.h>

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    using namespace qv::installer;
    bool allowDowngrade = false;
    int first = 1;
    if (argc > 1 && std::strcmp(argv[1], "--allow-downgrade") == 0) {
        allowDowngrade = true;
        first = 2;
    }
    if (argc - first != 2) {
        std::cerr << "usage: quorvi-install-privileged [--allow-downgrade] SOURCE DEST\n";
        return 2;
    }
    const fs::path source = argv[first];
    const fs::path dest = argv[first + 1];
    if (source.filename() != "Quorvi.app" || dest.filename() != "Quorvi.app" || !dest.is_absolute() ||
        !source.is_absolute()) {
        std::cerr << "quorvi-install-privileged: SOURCE and DEST must be absolute paths of a Quorvi.app\n";
        return 2;
    }
    ::umask(022);
    auto policy = InstallPolicy::forDestination(dest, allowDowngrade);
    if (!policy) {
        std::cerr << policy.error().description() << std::endl;
        return 1;
    }
    AtomicInstall::Operations operations;
    operations.verify = [&](const fs::path& staged) { return policy->check(staged); };
    auto installed = AtomicInstall(operations).install(source, dest, [](const std::string& line) {
        std::cout << line << std::endl;
    });
    if (!installed) {
        std::cerr << installed.error().description() << std::endl;
        return 1;
    }
    return 0;
}
