/*
 * Drives an installation or a removal from start to end and turns the result into an
 * InstallOutcome for the user. run wraps install, which finds and verifies the source, settles the
 * policy, stops the running copy, replaces the bundle, verifies the result, registers it and
 * launches it. The replacement is first tried with the user's own rights; the administrator step
 * follows when that fails for reasons other than trust, version or disk space. uninstall shares
 * the quitting and the way privilegedArgv builds the administrator command.
 */
#include "installer/Installer.h"

#include "installer/AdminCommand.h"
#include "installer/BundleInfo.h"
#include "installer/InstallPolicy.h"
#include "installer/PayloadVerifier.h"
#include "platform/codesign/SignedProcess.h"
#include "platform/log/LogSinks.h"
#include "platform/plist/PlistXml.h"
#include "platform/sys/ApplicationEntry.h"
#include "platform/sys/AtomicRename.h"
#include "platform/sys/InstanceRegistry.h"
#include "platform/sys/ProcessSpawner.h"
#include "platform/sys/SafeFile.h"
#include "platform/sys/SystemProgram.h"
#include "platform/sys/UserDefaults.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace qv::installer {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPreviewKeys[] = {"PreviewWindowFrame", "PreviewWindowFrameClampMigration_v1",
                                        "PreviewWindowFrameClampMigration_v2"};
constexpr size_t kMaxSignatureBytes = 8 * 1024 * 1024;
// How long a running copy whose program was replaced takes to notice and end (it looks once a
// second).
constexpr std::chrono::milliseconds kReplacedCopyWait{3000};

// The bundle's program: Contents/MacOS/<CFBundleExecutable>, QuorviMac when the Info.plist
// names none or names something that is not a plain file name.
fs::path executablePath(const fs::path& bundle) {
    std::string name = "QuorviMac";
    if (auto info = BundleInfo::read(bundle)) {
        auto named = BundleInfo::text(*info, "CFBundleExecutable");
        // A name with a slash, or one that is a dot entry, could lead out of Contents/MacOS; it is
        // dropped and QuorviMac stays.
        if (named && !named->empty() && named->find('/') == std::string::npos && *named != "." &&
            *named != "..")
            name = *named;
    }
    return bundle / "Contents/MacOS" / name;
}

// A signature file, read as SafeFile reads (regular files only, never waited on), up to 8 MiB.
std::optional<std::string> readSmallFile(const fs::path& file) {
    auto bytes = sys::SafeFile::read(file, kMaxSignatureBytes);
    if (!bytes) return std::nullopt;
    return *bytes;
}

// Why the install as the user failed, in the user's terms.
std::string ordinaryReason(const PayloadError& error, const std::string& folder) {
    switch (error.errorNumber) {
    case EACCES:
    case EPERM:
        return "You may not write to " + folder + ".";
    case EROFS:
        return folder + " is on a read-only file system.";
    default:
        return "Without administrator rights: " + error.description();
    }
}

bool pathExists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

} // namespace

// Members are initialised in the order of their declaration, so setup_ must stay declared before
// log_, which reads setup_.logFile. The parameter itself has already been moved from by then.
Installer::Installer(InstallerSetup setup) : setup_(std::move(setup)), log_(setup_.logFile) {}

fs::path Installer::destination() const {
    return setup_.applicationsFolder / kAppName;
}

fs::path Installer::desktopEntryFile() const {
    return sys::ApplicationEntry::file(setup_.desktopEntryFolder);
}

std::string Installer::camerasHint() {
    return "Its cameras appear in PipeWire (browsers, OBS, GStreamer) and, where the v4l2loopback module is "
           "loaded, as video devices (/dev/video*).";
}

// The first argument is the program to run, the rest are its own arguments. It is copied into a
// fresh folder that mktemp opens to its owner only, and shift takes it off the list, so "$@" holds
// the rest. The program is started without exec, because the shell must live on for the EXIT trap
// that deletes the folder. Its exit status becomes the script's; with set -e an earlier failed
// step ends the script with an error.
const char* const Installer::kPrivilegedScript =
    "set -eu; umask 022; "
    "dir=$(/bin/mktemp -d /tmp/quorvi-install.XXXXXXXXXX); trap '/bin/rm -rf \"$dir\"' EXIT; "
    "/bin/cp -- \"$1\" \"$dir/quorvi-install-privileged\"; shift; "
    "\"$dir/quorvi-install-privileged\" \"$@\"";

// On success install returns the version text, which goes into the message. On failure the same
// description goes to the log and to the alert, which also names the log file.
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
                destination().string() + "\n\n" + camerasHint()};
}

// The order matters. The checks of the source run before the running copy is asked to quit, so a
// payload refused there leaves the installed application alone. Registration and launch come after
// verifyInstalled, so a copy that does not pass is not started by this run.
sys::Result<std::string, InstallError> Installer::install() {
    auto located = locateSourceApp();
    if (!located) return sys::Failure(located.error());
    const fs::path source = *located;
    const std::string version = bundleVersion(source).value_or("(unknown)");
    const auto full = InstallPolicy::versionOf(source);
    say("source=" + source.string() + " version=" + (full ? InstallPolicy::describe(*full) : version));

    if (auto trusted = PayloadVerifier::verify(source); !trusted)
        return sys::Failure(InstallError::payload(trusted.error()));
    say("source signature OK (" + PayloadVerifier::requirementText() + ")");

    const fs::path dest = destination();
    // Over an installed copy only its own signer's payload, and no lower version.
    auto policy = InstallPolicy::forDestination(dest, setup_.allowDowngrade);
    if (!policy) return sys::Failure(InstallError::payload(policy.error()));
    if (auto allowed = policy->check(source); !allowed)
        return sys::Failure(InstallError::payload(allowed.error()));
    if (policy->installedVersion())
        say("installed " + InstallPolicy::describe(*policy->installedVersion()) + ", same signer (team " +
            policy->team() + ")");

    quitRunningCopy();

    say("staged install src→dest");
    AtomicInstall::Operations operations;
    // The staged copy is checked again under the same policy, because the checks above looked at
    // the source folder, and its content could differ from what was copied. The lambda refers to
    // the local policy, so operations must not outlive this function.
    operations.verify = [&](const fs::path& staged) { return policy->check(staged); };
    const auto staged =
        AtomicInstall(operations).install(source, dest, [this](const std::string& line) { say(line); });
    const std::string folder = dest.parent_path().string();
    if (staged) {
        say("staged install OK (no admin)");
    } else if (staged.error().kind == PayloadError::Kind::untrusted) {
        // More rights change neither the signature nor the version of the payload, so these two
        // cases do not go on to the administrator step.
        return sys::Failure(InstallError::verifyFailed(
            InstallError::kUntrustedLead + std::string("Copied app failed signature verification: ") +
            staged.error().description()));
    } else if (staged.error().kind == PayloadError::Kind::downgrade) {
        return sys::Failure(InstallError::payload(staged.error()));
    } else if (staged.error().errorNumber == ENOSPC || staged.error().errorNumber == EDQUOT) {
        return sys::Failure(InstallError::copyFailed(folder, "There is not enough free space in " + folder +
                                                                 " (" + staged.error().description() + ")."));
    } else {
        say("unprivileged install failed (" + staged.error().description() + ") — trying admin elevation");
        if (auto admin = copyWithAdmin(source, dest); !admin) {
            std::error_code ec;
            // A missing folder explains the failure better than the errno of the first attempt, so
            // it replaces that text; the result of the administrator step is added in both cases.
            const std::string missing =
                fs::is_directory(folder, ec)
                    ? std::string()
                    : "The folder " + folder + " does not exist and could not be created.";
            return sys::Failure(InstallError::copyFailed(
                folder, (missing.empty() ? ordinaryReason(staged.error(), folder) : missing) +
                            "\nWith administrator rights: " + admin.error() + "\n\nAny existing Quorvi in " +
                            folder + " was left in place."));
        }
        say("copyWithAdmin OK");
    }

    // Both ways of copying meet here, so the result is checked by the same rules whichever way put
    // it in place.
    if (auto verified = verifyInstalled(version, source); !verified) return sys::Failure(verified.error());

    // The menu entry is written before the launch, which falls back to opening that file. The
    // stored window frames are also cleared first, so that the new copy does not start with them.
    registerWithLaunchServices(dest);
    clearPreviewWindowFrameDefaults();
    // A copy that could not be asked to quit (one closed to other programs cannot be proven a
    // Quorvi, and is not signalled) ends by itself once its program has been replaced: the new
    // copy would otherwise find it still running and leave.
    if (!awaitNoRunningCopy(kReplacedCopyWait))
        say("a Quorvi that was not replaced is still running; the new one may leave it running");
    if (auto launched = launchInstalledApp(); !launched) return sys::Failure(launched.error());

    const std::string installedVersion = bundleVersion(dest).value_or(version);
    say("SUCCESS dest=" + dest.string() + " version=" + installedVersion);
    return installedVersion;
}

// Removal goes on after a problem: each part adds to problems or removed, and the final message is
// built from these lists. A bundle that cannot be deleted therefore does not keep the menu entry
// and the login item from being removed. Finding nothing to remove is a success.
InstallOutcome Installer::uninstall() {
    say("==== Uninstall Quorvi start " + InstallLog::timestamp(std::chrono::system_clock::now()) + " ====");
    const fs::path dest = destination();
    quitRunningCopy();
    std::vector<std::string> problems, removed;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(dest, ec))) {
        // Gone in one step (renamed aside, then deleted), so that nothing ever sees half of it.
        const fs::path aside = AtomicInstall::previousPath(dest, AtomicInstall::newTag());
        const auto moved = sys::AtomicRename::move(dest, aside);
        const int error = moved.error().number;
        if (moved) {
            fs::remove_all(aside, ec);
            say("removed " + dest.string());
            removed.push_back("Quorvi.app");
        } else if (error == EACCES || error == EPERM || error == EROFS) {
            say("cannot remove " + dest.string() + " (" + moved.error().reason +
                ") — trying admin elevation");
            const auto outcome =
                AdminCommand(setup_.adminProgram).run(privilegedArgv({"--remove", dest.string()}));
            // A successful exit status alone is not enough: the destination must be gone as well.
            // symlink_status also sees a link whose target does not exist.
            if (outcome.succeeded() && !fs::exists(fs::symlink_status(dest, ec))) {
                say("removed " + dest.string() + " with admin");
                removed.push_back("Quorvi.app");
            } else {
                problems.push_back(
                    "Could not remove " + dest.string() + ": " +
                    (outcome.succeeded() ? "the administrator step left it in place." : outcome.error));
            }
        } else {
            problems.push_back("Could not remove " + dest.string() + ": " + moved.error().reason + ".");
        }
    } else {
        say("no Quorvi at " + dest.string());
    }
    AtomicInstall::removeStaleCopies(dest, [this](const std::string& line) { say(line); });
    const std::pair<fs::path, const char*> entries[] = {
        {desktopEntryFile(), "its menu entry"},
        {setup_.autostartFolder / (std::string(kAppBundleID) + ".desktop"), "its login item"}};
    for (const auto& [entry, what] : entries) {
        if (!fs::exists(fs::symlink_status(entry, ec))) continue;
        if (fs::remove(entry, ec); ec) {
            problems.push_back("Could not remove " + entry.string() + ": " + ec.message() + ".");
        } else {
            say("removed " + entry.string());
            removed.push_back(what);
        }
    }
    if (fs::path tool = sys::SystemProgram::find("update-desktop-database"); !tool.empty())
        (void)sys::ProcessSpawner::runAndWait({tool.string(), setup_.desktopEntryFolder.string()}, 30s);
    if (!problems.empty()) {
        std::string text;
        for (const auto& p : problems)
            text += p + "\n";
        say("FAIL: " + text);
        return {false, "Quorvi Removal Failed", text + "\nLog: " + log_.file().string()};
    }
    say("UNINSTALLED " + dest.string());
    if (removed.empty())
        return {true, "Quorvi Removed", "There was no Quorvi in " + dest.parent_path().string() + "."};
    std::string list;
    // Joins the names for a sentence: three give "Quorvi.app, its menu entry and its login item",
    // two are joined by "and" alone, and one stands by itself.
    for (size_t i = 0; i < removed.size(); ++i)
        list += (i == 0 ? "" : i + 1 == removed.size() ? " and " : ", ") + removed[i];
    return {true, "Quorvi Removed", "Removed from " + dest.parent_path().string() + ": " + list + "."};
}

sys::Result<fs::path, InstallError> Installer::locateSourceApp() const {
    const fs::path bundle = fs::absolute(setup_.installerBundle).lexically_normal();
    // A trailing separator leaves an empty last component: drop it first.
    const fs::path installer = bundle.has_filename() ? bundle : bundle.parent_path();
    // The payload is looked for next to the installer: /x/Install.app/ has an empty last component
    // and becomes /x/Install.app, so the result is kAppName in /x.
    const fs::path expected = installer.parent_path() / kAppName;
    std::error_code ec;
    if (!fs::is_directory(expected, ec)) return sys::Failure(InstallError::sourceMissing(expected.string()));
    return expected;
}

// An empty short version counts as missing, and the build text takes its place. verifyInstalled
// compares this text of the source with that of the destination, so both must be made by the same
// rule.
std::optional<std::string> Installer::bundleVersion(const fs::path& bundle) {
    auto info = BundleInfo::read(bundle);
    if (!info) return std::nullopt;
    if (auto shortVersion = BundleInfo::text(*info, "CFBundleShortVersionString");
        shortVersion && !shortVersion->empty())
        return shortVersion;
    return BundleInfo::text(*info, "CFBundleVersion");
}

// Quitting is best effort. Without a registry nothing is signalled, and a copy that outlasts the
// wait does not stop the caller; install waits once more after the replacement.
void Installer::quitRunningCopy() const {
    say("quitting running Quorvi (if any)");
    auto registry = sys::InstanceRegistry::open();
    if (!registry) {
        say("instance registry unavailable (" + registry.error() + "); nothing signalled");
        return;
    }
    // Only a process that runs the signed application is asked: any program of the user can
    // hold a registration file locked.
    auto request = registry->requestQuit(kAppBundleID, [](int pid, const sys::PidFd& pidfd) {
        return codesign::SignedProcess::refusal(pid, pidfd, {kAppBundleID});
    });
    if (!request) return;
    for (const auto& refused : request->refused)
        say("not signalled (not a signed Quorvi program): " + refused);
    if (request->signalled.empty()) return;
    // Give it the time to go away: it is gone when its registration lock is released.
    awaitNoRunningCopy(setup_.quitWait);
}

// Polls every 50 ms until no instance is registered; false means the deadline passed first. A
// registry that cannot be opened counts as nothing running, while a failed query counts as still
// running and is tried again. The deadline is tested after the query, so even a wait of zero gets
// one look.
bool Installer::awaitNoRunningCopy(std::chrono::milliseconds wait) const {
    auto registry = sys::InstanceRegistry::open();
    if (!registry) return true;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        auto running = registry->runningInstances(kAppBundleID);
        if (running && running->empty()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
}

// The option comes first, then source and destination. Both are made absolute because the
// privileged program need not start in this process's working directory.
std::vector<std::string> Installer::privilegedCommand(const fs::path& source, const fs::path& dest) const {
    std::vector<std::string> tail;
    if (setup_.allowDowngrade) tail.push_back("--allow-downgrade");
    tail.push_back(fs::absolute(source).lexically_normal().string());
    tail.push_back(fs::absolute(dest).lexically_normal().string());
    return privilegedArgv(tail);
}

// Without a suitable packaged program the shell form is used: quorvi-install becomes the script's
// $0, the program path its $1, and arguments follow from $2 on, which is the layout
// kPrivilegedScript expects. The parts stay separate argv elements, so spaces in paths need no
// quoting.
std::vector<std::string> Installer::privilegedArgv(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv;
    struct stat packaged {};
    // The package's program, root-owned and writable by nobody else: its polkit action names it.
    if (::stat(setup_.packagedPrivilegedProgram.c_str(), &packaged) == 0 && S_ISREG(packaged.st_mode) &&
        packaged.st_uid == 0 && (packaged.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        argv = {setup_.packagedPrivilegedProgram.string()};
    } else {
        argv = {"/bin/sh", "-c", kPrivilegedScript, "quorvi-install", setup_.privilegedProgram.string()};
    }
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

sys::Result<void> Installer::copyWithAdmin(const fs::path& source, const fs::path& dest) const {
    // The state before the step is kept for the comparison after it. On one device, inode 50
    // before and 71 after counts as replaced, 50 both times does not, and where nothing was there
    // before, a folder of any number will do. The signature file must then read the same on both
    // sides, and one that cannot be read is a failure.
    struct stat before {};
    const bool existed = ::lstat(dest.c_str(), &before) == 0;
    const auto outcome = AdminCommand(setup_.adminProgram).run(privilegedCommand(source, dest));
    if (!outcome.succeeded()) {
        say("pkexec error: " + outcome.error);
        say("copyWithAdmin pkexec failed");
        return sys::Failure(outcome.error);
    }
    // What pkexec says proves nothing: the destination must now be a new folder (every install
    // puts a fresh staging copy in place) that holds the source's signature.
    const std::string sealed = "Contents/_CodeSignature/CodeResources";
    struct stat after {};
    const bool replaced = ::lstat(dest.c_str(), &after) == 0 && S_ISDIR(after.st_mode) &&
                          (!existed || after.st_ino != before.st_ino || after.st_dev != before.st_dev);
    const auto installed = readSmallFile(dest / sealed);
    if (!replaced || !installed || installed != readSmallFile(source / sealed)) {
        say("pkexec reported success, but " + dest.string() + " is not the new copy");
        return sys::Failure("The administrator step reported success, but " + dest.string() +
                            " does not hold the new Quorvi.");
    }
    return {};
}

// Looks at the result on disk without relying on how it got there. The checks go from presence to
// signature to version match, and the message names the first that fails.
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
    // Only the success or failure is used: building a policy makes the installed copy verify under
    // its own signer. The value true has no effect here, since check is not called.
    if (auto trusted = InstallPolicy::forDestination(dest, true); !trusted)
        return failed("Installed copy failed signature verification: " + trusted.error().description());
    // "(unknown)" is what install passes for a source without a version text; there is nothing to
    // compare then.
    if (expectedVersion == "(unknown)" || expectedVersion == *destVersion) {
        say("verify OK Quorvi " + *destVersion + " → " + dest.string());
        return {};
    }
    return failed("Version mismatch after copy.\nExpected: " + expectedVersion + "\nGot: " + *destVersion +
                  "\n" + "Source: " + source.string() + "\nDest: " + dest.string() + "\n" +
                  "Another copy may have been opened instead of this archive's installer.");
}

void Installer::registerWithLaunchServices(const fs::path& app) const {
    // Like lsregister's, failures are ignored.
    if (!sys::ApplicationEntry::write(app, executablePath(app), setup_.desktopEntryFolder)) return;
    // Where it is not installed, menus read the folder themselves.
    if (fs::path tool = sys::SystemProgram::find("update-desktop-database"); !tool.empty())
        (void)sys::ProcessSpawner::runAndWait({tool.string(), setup_.desktopEntryFolder.string()}, 30s);
}

// The keys are removed both through UserDefaults and through the defaults program. No result is
// looked at, so a failure here does not stop the installation.
void Installer::clearPreviewWindowFrameDefaults() const {
    say("clearing PreviewWindowFrame defaults");
    if (auto defaults = sys::UserDefaults::open(kAppBundleID)) {
        for (const char* key : kPreviewKeys)
            (*defaults)->remove(key);
    }
    for (const char* key : kPreviewKeys) {
        auto run = sys::ProcessSpawner::runAndWait(
            {setup_.defaultsProgram.string(), "delete", kAppBundleID, key}, 30s);
        (void)run; // a missing key is no error, and neither is a missing command
    }
}

// Starts the program directly, and hands the menu entry to the opener only when that fails. The
// error of the direct start is kept and reported if there is no opener or it exits with an error;
// if the opener cannot be run, its own error is shown instead.
sys::Result<void, InstallError> Installer::launchInstalledApp() const {
    const fs::path dest = destination();
    sys::SpawnOptions options;
    options.detached = true;
    options.workingDirectory = dest;
    options.standardOutput = sys::SpawnOptions::Output::discard();
    // Its log goes where a desktop-started application's goes: to the journal when this
    // installer logs there, else nowhere (not into the terminal of a scripted install).
    options.standardError = qv::log::LogSinks::stderrIsJournal() ? sys::SpawnOptions::Output::inherit()
                                                                 : sys::SpawnOptions::Output::discard();
    auto started = sys::ProcessSpawner::spawn({executablePath(dest).string()}, options);
    if (started) return {};

    const fs::path xdgOpen = setup_.opener;
    if (xdgOpen.empty()) return sys::Failure(InstallError::launchFailed(started.error() + "; no xdg-open"));
    auto opener = sys::ProcessSpawner::runAndWait({xdgOpen.string(), desktopEntryFile().string()}, 30s);
    if (!opener) return sys::Failure(InstallError::other(opener.error()));
    if (opener->exitStatus == 0) return {};
    return sys::Failure(InstallError::launchFailed(started.error()));
}

} // namespace qv::installer
