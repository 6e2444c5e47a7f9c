/*
 * Copies the application bundle into the Applications folder, first as the current user and, if
 * that fails, with administrator rights. Both ways remove an existing destination before copying.
 * The outcome carries a reason on failure: the last error line of the privileged run if there is
 * one, else a fixed sentence or the ordinary copy's error. Registering the menu entry is a
 * separate step for the caller once the copy exists.
 */
#include "app/core/ApplicationMover.h"

#include "platform/extmanager/ApplicationsFolder.h"
#include "platform/sys/ApplicationEntry.h"
#include "platform/sys/ApplicationRelauncher.h"
#include "platform/sys/ExtendedAttributes.h"
#include "platform/sys/ProcessSpawner.h"
#include "platform/sys/ShellQuote.h"
#include "platform/sys/SystemProgram.h"

#include <chrono>

namespace qv::core {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A copy of a bundle of a few hundred megabytes on a slow disk stays well inside this.
constexpr auto kCopyTimeout = 10min;
// The password prompt waits for a person.
constexpr auto kPrivilegedTimeout = 30min;
// pkexec's status when the user dismissed the authentication dialog.
constexpr int kAuthorizationDismissed = 126;

// Trailing blanks and newlines are skipped first, so lines a and b followed by an empty line yield
// b. Blank text yields an empty string, which the callers take as no reason given.
std::string lastLine(const std::string& text) {
    size_t end = text.find_last_not_of(" \t\r\n");
    if (end == std::string::npos) return {};
    size_t begin = text.find_last_of('\n', end);
    begin = begin == std::string::npos ? 0 : begin + 1;
    return text.substr(begin, end - begin + 1);
}

fs::path normalised(const fs::path& p) {
    fs::path n = fs::absolute(p).lexically_normal();
    // A trailing slash leaves a path without a file name, which would compare unequal to the same
    // path without the slash. So /Applications/Quorvi.app/ becomes /Applications/Quorvi.app, while
    // the root stays as it is.
    if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
    return n;
}

// An empty text when the ordinary copy worked, else why not.
std::string ordinaryCopy(const fs::path& source, const fs::path& destination) {
    std::error_code ec;
    fs::create_directories(destination.parent_path(), ec);
    if (ec) return "cannot create " + destination.parent_path().string() + ": " + ec.message();
    // symlink_status looks at the link itself, so a dangling link is found and removed too. An old
    // bundle must go, since cp would otherwise put the source inside the existing folder.
    if (fs::exists(fs::symlink_status(destination, ec))) {
        fs::remove_all(destination, ec);
        if (ec) return "cannot remove " + destination.string() + ": " + ec.message();
    }
    auto run = sys::ProcessSpawner::runAndWait({"cp", "-a", "--", source.string(), destination.string()}, kCopyTimeout);
    if (!run) return run.error();
    // The status is optional, and an empty one differs from 0, so a run without a status counts as
    // failed.
    if (run->exitStatus != 0) {
        std::string why = lastLine(run->standardError);
        if (why.empty())
            why = run->timedOut ? "cp timed out" : "cp exited with status " + std::to_string(run->exitStatus.value_or(-1));
        // Leave nothing half-copied behind for the privileged attempt or the user.
        fs::remove_all(destination, ec);
        return why;
    }
    return {};
}

} // namespace

fs::path ApplicationMover::destination() { return extmanager::ApplicationsFolder::path() / "Quorvi.app"; }

sys::Result<fs::path> ApplicationMover::registerEntry(const fs::path& destination, const fs::path& folder) {
    auto program = sys::ApplicationRelauncher::executableToOpen(destination);
    if (!program) return sys::Failure(program.error());
    return sys::ApplicationEntry::write(destination, *program, folder);
}

bool ApplicationMover::sameBundle(const fs::path& a, const fs::path& b) {
    if (normalised(a) == normalised(b)) return true;
    std::error_code ec;
    // Recognises one bundle reached through a symbolic link. It yields false when the destination
    // does not exist yet, as before a first copy.
    return fs::equivalent(a, b, ec);
}

std::string ApplicationMover::privilegedCommand(const fs::path& source, const fs::path& destination) {
    const std::string src = sys::ShellQuote::word(source.string());
    const std::string dst = sys::ShellQuote::word(destination.string());
    const std::string folder = sys::ShellQuote::word(destination.parent_path().string());
    // The && stops the chain at the first failure. Quoting keeps a path with spaces in one word,
    // and leaving out extended attributes matches the clearing after an ordinary copy.
    return "/bin/mkdir -p -- " + folder + " && /bin/rm -rf -- " + dst + " && /bin/cp -a --no-preserve=xattr -- " +
           src + " " + dst;
}

ApplicationMover::Outcome ApplicationMover::copy(const fs::path& source, const fs::path& destination,
                                                 const log::Logger& log) {
    // Must come first: ordinaryCopy deletes the destination, which here would be the source
    // itself.
    if (sameBundle(source, destination)) return {Outcome::Kind::alreadyThere, {}};

    std::string error = ordinaryCopy(source, destination);
    if (error.empty()) {
        // Attributes that cannot be cleared do not undo the copy.
        (void)sys::ExtendedAttributes::clearRecursively(destination);
        return {Outcome::Kind::copied, {}};
    }

    log.standard("QuorviMac: copy to " + destination.parent_path().string() + " failed (" + error +
                 ") — trying with admin");
    // pkexec by its absolute path: one found through $PATH could be anything.
    const fs::path pkexec = sys::SystemProgram::pkexec();
    if (pkexec.empty()) return {Outcome::Kind::failed, error};
    auto run = sys::ProcessSpawner::runAndWait(
        {pkexec.string(), "/bin/sh", "-c", privilegedCommand(source, destination)}, kPrivilegedTimeout);
    if (run && run->exitStatus == 0) return {Outcome::Kind::copied, {}};
    std::string reason;
    if (run) {
        reason = lastLine(run->standardError);
        // Error text from the command wins over the fixed sentences. A run with neither output nor
        // status falls through to the ordinary copy's error.
        if (reason.empty() && run->exitStatus == kAuthorizationDismissed)
            reason = "The administrator password request was dismissed.";
        if (reason.empty() && run->exitStatus)
            reason = "The privileged copy failed with status " + std::to_string(*run->exitStatus) + ".";
    }
    if (reason.empty()) reason = error;
    return {Outcome::Kind::failed, reason};
}

} // namespace qv::core
