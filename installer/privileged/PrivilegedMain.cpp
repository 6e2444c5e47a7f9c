// quorvi-install-privileged: the installer's step that runs as root (through pkexec, with the
// Debian package's polkit action com.lantrel.quorvi.install when installed at
// /usr/libexec/quorvi). It installs SOURCE at DEST exactly as the ordinary install does
// (AtomicInstall: root-owned staging copy with normalised modes, no links out of the bundle
// and no special files, the staged copy verified by this program's own code, one atomic
// exchange), under the trust of the copy already at DEST (InstallPolicy).
//
// usage: quorvi-install-privileged [--allow-downgrade] SOURCE DEST
//        quorvi-install-privileged --remove DEST
// Paths are absolute and named Quorvi.app; --remove removes only a Quorvi bundle (a folder,
// not a link, whose Info.plist names com.lantrel.QuorviMac), renamed aside in one step first.
// Exit 0 when done; 1 with the reason as the last line of standard error; 2 for a wrong
// command line.
#include "installer/AtomicInstall.h"
#include "installer/InstallPolicy.h"
#include "platform/plist/PlistXml.h"
#include "platform/sys/AtomicRename.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

// Removes the Quorvi bundle at dest: 0, or 1 with the reason on standard error.
int removeBundle(const fs::path& dest) {
    struct stat st {};
    if (::lstat(dest.c_str(), &st) != 0) return 0; // nothing there
    if (!S_ISDIR(st.st_mode)) {
        std::cerr << dest.string() << " is not a folder; left alone" << std::endl;
        return 1;
    }
    std::ifstream in(dest / "Contents/Info.plist", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto info = qv::plist::PlistXml::parseDictionary(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 1 << 20);
    const auto identifier = info ? info->find("CFBundleIdentifier") : decltype(info->end()){};
    if (!info || identifier == info->end() || !identifier->second.string() ||
        *identifier->second.string() != "com.lantrel.QuorviMac") {
        std::cerr << dest.string() << " is not Quorvi.app; left alone" << std::endl;
        return 1;
    }
    const fs::path aside =
        qv::installer::AtomicInstall::previousPath(dest, qv::installer::AtomicInstall::newTag());
    if (const int error = qv::sys::AtomicRename::move(dest, aside); error != 0) {
        std::cerr << "cannot remove " << dest.string() << ": " << qv::sys::AtomicRename::errorText(error)
                  << std::endl;
        return 1;
    }
    std::error_code ec;
    fs::remove_all(aside, ec);
    std::cout << "removed " << dest.string() << std::endl;
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    using namespace qv::installer;
    if (argc == 3 && std::strcmp(argv[1], "--remove") == 0) {
        const fs::path dest = argv[2];
        if (dest.filename() != "Quorvi.app" || !dest.is_absolute()) {
            std::cerr << "quorvi-install-privileged: DEST must be the absolute path of a Quorvi.app\n";
            return 2;
        }
        return removeBundle(dest);
    }
    bool allowDowngrade = false;
    int first = 1;
    if (argc > 1 && std::strcmp(argv[1], "--allow-downgrade") == 0) {
        allowDowngrade = true;
        first = 2;
    }
    if (argc - first != 2) {
        std::cerr << "usage: quorvi-install-privileged [--allow-downgrade] SOURCE DEST\n"
                     "       quorvi-install-privileged --remove DEST\n";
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
