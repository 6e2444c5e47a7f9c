#include "installer/Installer.h"

#include "installer/AdminCommand.h"
#include "installer/PayloadVerifier.h"
#include "platform/codesign/SignedProcess.h"
#include "platform/plist/PlistXml.h"
#include "platform/sys/DesktopEntry.h"
#include "platform/sys/InstanceRegistry.h"
#include "platform/sys/ProcessSpawner.h"
#include "platform/sys/UserDefaults.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <thread>

namespace qv::installer {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPreviewKeys[] = {"PreviewWindowFrame", "PreviewWindowFrameClampMigration_v1",
                                        "PreviewWindowFrameClampMigration_v2"};
constexpr size_t kMaxInfoPlistBytes = 1024 * 1024;

std::optional<plist::Dictionary> infoPlist(const fs::path& bundle) {
    std::ifstream in(bundle / "Contents/Info.plist", std::ios::binary);
    if (!in) return std::nullopt;
    std::string text;
    text.resize(kMaxInfoPlistBytes + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxInfoPlistBytes) return std::nullopt;
    auto value = plist::PlistXml::parse(text, kMaxInfoPlistBytes);
    if (!value || !value->isDictionary()) return std::nullopt;
    return *value->dictionary();
}

std::optional<std::string> stringEntry(const plist::Dictionary& dictionary, const std::string& key) {
    auto it = dictionary.find(key);
    if (it == dictionary.end() || !it->second.isString()) return std::nullopt;
    return *it->second.string();
}

// The bundle's program: Contents/MacOS/<CFBundleExecutable>, QuorviMac when the Info.plist
// names none or names something that is not a plain file name.
fs::path executablePath(const fs::path& bundle) {
    std::string name = "QuorviMac";
    if (auto info = infoPlist(bundle)) {
        auto named = stringEntry(*info, "CFBundleExecutable");
        if (named && !named->empty() && named->find('/') == std::string::npos && *named != "." && *named != "..")
            name = *named;
    }
    return bundle / "Contents/MacOS" / name;
}

bool pathExists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

} // namespace

Installer::Installer(InstallerSetup setup) : setup_(std::move(setup)), log_(setup_.logFile) {}

fs::path Installer::destination() const { return setup_.applicationsFolder / kAppName; }

fs::path Installer::desktopEntryFile() const {
    return setup_.desktopEntryFolder / (std::string(kAppBundleID) + ".desktop");
}

std::string Installer::approvalHint(int systemMajorVersion) {
    return systemMajorVersion >= 15 ? "System Settings → General → Login Items & Extensions → Camera Extensions"
                                    : "System Settings → Privacy & Security, then click Allow";
}

InstallOutcome Installer::run() {
    say("==== Install Quorvi start " + InstallLog::timestamp(std::chrono::system_clock::now()) + " ====");
    auto installed = install();
    if (!installed) {
        const std::string description = installed.error().description();
        say("FAIL: " + description);
        return {false, "Quorvi Install Failed", description + "\n\nLog: " + log_.file().string()};
    }
    return {true, "Quorvi Installed",
            "Quorvi " + *installed + " was copied to Applications and launched.\n\n" + "Destination:\n" +
                destination().string() + "\n\n" + "If macOS asks, approve the camera extension:\n" +
                approvalHint(setup_.systemMajorVersion)};
}

sys::Result<std::string, InstallError> Installer::install() {
    auto located = locateSourceApp();
    if (!located) return sys::Failure(located.error());
    const fs::path source = *located;
    const std::string version = bundleVersion(source).value_or("(unknown)");
    say("source=" + source.string() + " version=" + version);

    if (auto trusted = PayloadVerifier::verify(source); !trusted)
        return sys::Failure(InstallError::payload(trusted.error()));
    say("source signature OK (" + PayloadVerifier::requirementText() + ")");

    quitRunningCopy();

    const fs::path dest = destination();
    say("staged install src→dest");
    const auto staged = atomicInstall_.install(source, dest, [this](const std::string& line) { say(line); });
    if (staged) {
        say("staged install OK (no admin)");
    } else if (staged.error().kind == PayloadError::Kind::untrusted) {
        return sys::Failure(InstallError::verifyFailed("Copied app failed signature verification: " +
                                                       staged.error().description()));
    } else {
        say("unprivileged install failed (" + staged.error().description() + ") — trying admin elevation");
        if (!copyWithAdmin(source, dest))
            return sys::Failure(
                InstallError::copyFailed("Staged copy failed with and without admin privileges. Any "
                                         "existing Quorvi in Applications was left in place."));
        say("copyWithAdmin OK");
    }

    if (auto verified = verifyInstalled(version, source); !verified) return sys::Failure(verified.error());

    registerWithLaunchServices(dest);
    clearPreviewWindowFrameDefaults();
    if (auto launched = launchInstalledApp(); !launched) return sys::Failure(launched.error());

    const std::string installedVersion = bundleVersion(dest).value_or(version);
    say("SUCCESS dest=" + dest.string() + " version=" + installedVersion);
    return installedVersion;
}

sys::Result<fs::path, InstallError> Installer::locateSourceApp() const {
    const fs::path bundle = fs::absolute(setup_.installerBundle).lexically_normal();
    // A trailing separator leaves an empty last component: drop it first.
    const fs::path installer = bundle.has_filename() ? bundle : bundle.parent_path();
    const fs::path expected = installer.parent_path() / kAppName;
    std::error_code ec;
    if (!fs::is_directory(expected, ec)) return sys::Failure(InstallError::sourceMissing(expected.string()));
    return expected;
}

std::optional<std::string> Installer::bundleVersion(const fs::path& bundle) {
    auto info = infoPlist(bundle);
    if (!info) return std::nullopt;
    return stringEntry(*info, "CFBundleVersion");
}

void Installer::quitRunningCopy() const {
    say("quitting running Quorvi (if any)");
    auto registry = sys::InstanceRegistry::open();
    if (!registry) return;
    // Only a process that runs the signed application is asked: any program of the user can
    // hold a registration file locked.
    auto request = registry->requestQuit(kAppBundleID, [](int pid, const sys::PidFd& pidfd) {
        return codesign::SignedProcess::refusal(pid, pidfd, {kAppBundleID});
    });
    if (!request) return;
    for (const auto& refused : request->refused) say("not signalled (not a signed Quorvi program): " + refused);
    if (request->signalled.empty()) return;
    // Give it the time to go away: it is gone when its registration lock is released.
    const auto deadline = std::chrono::steady_clock::now() + setup_.quitWait;
    while (std::chrono::steady_clock::now() < deadline) {
        auto running = registry->runningInstances(kAppBundleID);
        if (running && running->empty()) return;
        std::this_thread::sleep_for(50ms);
    }
}

bool Installer::copyWithAdmin(const fs::path& source, const fs::path& dest) const {
    const std::string command =
        AtomicInstall::adminShellCommand(source, dest, AtomicInstall::newTag(), setup_.codesignProgram);
    const auto outcome = AdminCommand(setup_.adminProgram).run(command);
    if (!outcome.succeeded()) {
        say("pkexec error: " + outcome.error);
        say("copyWithAdmin pkexec failed");
        return false;
    }
    return pathExists(dest);
}

sys::Result<void, InstallError> Installer::verifyInstalled(const std::string& expectedVersion,
                                                           const fs::path& source) const {
    auto failed = [](std::string detail) {
        return sys::Failure(InstallError::verifyFailed(std::move(detail)));
    };
    const fs::path dest = destination();
    if (!pathExists(dest)) return failed("Destination missing after copy: " + dest.string());
    const fs::path binary = dest / "Contents/MacOS/QuorviMac";
    if (!pathExists(binary)) return failed("Binary missing at " + binary.string());
    const auto destVersion = bundleVersion(dest);
    if (!destVersion) return failed("Could not read CFBundleVersion at destination");
    say("verify destVersion=" + *destVersion + " expected=" + expectedVersion);
    if (auto trusted = PayloadVerifier::verify(dest); !trusted)
        return failed("Installed copy failed signature verification: " + trusted.error().description());
    if (expectedVersion == "(unknown)" || expectedVersion == *destVersion) {
        say("verify OK Quorvi " + *destVersion + " → " + dest.string());
        return {};
    }
    return failed("Version mismatch after copy.\nExpected: " + expectedVersion + "\nGot: " + *destVersion +
                  "\n" + "Source: " + source.string() + "\nDest: " + dest.string() + "\n" +
                  "Another copy may have been opened instead of this DMG's Install helper.");
}

void Installer::registerWithLaunchServices(const fs::path& app) const {
    sys::DesktopEntry entry;
    entry.name = "Quorvi";
    entry.comment = "iPhone as a camera";
    entry.exec = {executablePath(app).string()};
    entry.extraKeys = {{"Categories", "AudioVideo;Video;"}, {"StartupNotify", "false"}};
    if (!entry.writeTo(desktopEntryFile())) return; // like lsregister: failures are ignored
    auto refreshed = sys::ProcessSpawner::runAndWait({"update-desktop-database", setup_.desktopEntryFolder.string()}, 30s);
    (void)refreshed; // where it is not installed, menus read the folder themselves
}

void Installer::clearPreviewWindowFrameDefaults() const {
    say("clearing PreviewWindowFrame defaults");
    if (auto defaults = sys::UserDefaults::open(kAppBundleID)) {
        for (const char* key : kPreviewKeys) (*defaults)->remove(key);
    }
    for (const char* key : kPreviewKeys) {
        auto run = sys::ProcessSpawner::runAndWait({setup_.defaultsProgram.string(), "delete", kAppBundleID, key}, 30s);
        (void)run; // a missing key is no error, and neither is a missing command
    }
}

sys::Result<void, InstallError> Installer::launchInstalledApp() const {
    const fs::path dest = destination();
    sys::SpawnOptions options;
    options.detached = true;
    options.workingDirectory = dest;
    options.standardOutput = sys::SpawnOptions::Output::discard();
    // Its log goes where a desktop-started application's goes: to the journal when this
    // installer logs there, else nowhere (not into the terminal of a scripted install).
    const char* journal = std::getenv("JOURNAL_STREAM");
    options.standardError = journal && *journal ? sys::SpawnOptions::Output::inherit()
                                                : sys::SpawnOptions::Output::discard();
    auto started = sys::ProcessSpawner::spawn({executablePath(dest).string()}, options);
    if (started) return {};

    auto opener = sys::ProcessSpawner::runAndWait({"xdg-open", desktopEntryFile().string()}, 30s);
    if (!opener) return sys::Failure(InstallError::other(opener.error()));
    if (opener->exitStatus == 0) return {};
    return sys::Failure(InstallError::launchFailed(started.error()));
}

} // namespace qv::installer
