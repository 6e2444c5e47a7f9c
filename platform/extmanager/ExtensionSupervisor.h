#pragma once

#include "platform/extmanager/ExtensionBundle.h"
#include "platform/extmanager/OSSystemExtensionProperties.h"
#include "platform/sys/Result.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace qv::extmanager {

// Keeps an activated extension running, detached from the application that activated it.
//
// Where the supervisor lives: launch() forks a launcher that starts a session of its own
// (setsid) and forks the supervisor, then exits, so the supervisor belongs to no
// application: it is reparented to init (or the session's subreaper) and outlives the
// application, as a system extension outlives the application that installed it. The
// supervisor is not a separate program (an application bundle carries only the application
// and its extensions): it is a fork of the activating process that runs a small loop made
// of system calls only (no allocation, no locks, safe in the child of a multi-threaded
// process), having closed every descriptor it does not need:
//   - it starts the extension's executable (fork, execve) with standard input from
//     /dev/null and its output appended to the extension's log file, with default signal
//     handling and no other descriptor, and with SIGTERM as its parent-death signal (a
//     supervisor that is killed leaves no unsupervised extension behind);
//   - when the extension ends, for whatever reason, it writes one line to the log saying how
//     (exit status, or the signal and whether it dumped core) and after how long, and starts
//     it again as RestartBackoff decides: after 0.1 s for the first three ends in a row, then
//     after pauses doubling from 1 s up to 16 s (the line then says so), the streak ending with
//     a run of 10 s or more;
//   - it checks twice a second that the program of the application that activated the
//     extension (`origin` of launch()) is still the file it was; when it is gone (the
//     application was removed or replaced), it says so in the log, ends the extension and
//     exits, so that the cameras of a removed application do not stay;
//   - on SIGTERM, SIGINT or SIGHUP it ends the extension (SIGTERM, SIGKILL after 2 s),
//     reaps it and exits.
//
// Files in the state folder (<runtime dir>/quorvi/sysext, private to the user):
//   <id>.lock    held (flock) by the supervisor for its whole life: the extension is active
//                exactly while this lock is held, however the supervisor ended;
//   <id>.pid     "<supervisor pid> <extension pid>\n", the extension pid 0 between runs;
//   <id>.plist   the active extension's properties (where it runs from, version strings, the
//                signature digest of its build);
//   <id>.log     the extension's standard output and error (restarted at each launch);
//   <id>/        the staged copy of the extension bundle that runs.
//
// Not thread-safe: one user at a time (the extension manager's queue).
class ExtensionSupervisor {
public:
    struct Active {
        pid_t supervisor = 0;
        pid_t extension = 0; // 0 while the extension is being restarted
        OSSystemExtensionProperties properties;
        // The signature digest of the build it runs (ExtensionBundle::signatureDigest), as
        // recorded at launch; empty when the record has none.
        std::string signatureDigest;
    };

    // The supervisor files of `identifier` in the per-user state folder (created 0700).
    static sys::Result<ExtensionSupervisor> forIdentifier(const std::string& identifier);
    ExtensionSupervisor(std::filesystem::path stateFolder, std::string identifier);

    // Where the running copy of the extension bundle is placed: <state>/<id>/<bundle name>.
    std::filesystem::path stagingPath(const std::filesystem::path& bundle) const;
    // Replaces the staged copy with a copy of `bundle` (links copied as links).
    sys::Result<std::filesystem::path> stage(const std::filesystem::path& bundle) const;

    // The active extension, or nothing when no supervisor holds the lock.
    std::optional<Active> active() const;

    // Starts the supervisor for the staged bundle, watching `origin` (the activating
    // application's program; nothing watched when empty or missing). Fails when one is active
    // already or the processes cannot be started. Returns the supervisor's process identifier.
    sys::Result<pid_t> launch(const ExtensionBundle& staged, const std::filesystem::path& origin = {});

    // Asks the active supervisor to end the extension and itself, and waits up to `timeout`
    // for the lock to be released; then kills what is left (SIGKILL to the supervisor and to
    // the extension) and waits once more. True when nothing is active any more.
    //
    // The pid file is only a hint: a process it names is signalled only once it is proven,
    // through a pidfd that pins it, to be the supervisor (it has this lock file open and runs
    // the signed application's program, codesign::SignedProcess, or the replaced earlier copy
    // of the calling program) or the extension (it runs an
    // executable of the staged copy), and signals go through that pidfd. When the supervisor
    // cannot be proven, nothing is signalled and stop() fails; stopFailure() says why.
    bool stop(std::chrono::nanoseconds timeout);
    const std::string& stopFailure() const { return stopFailure_; }

    // The staged copy and the record are removed (after stop).
    void removeFiles() const;

    std::filesystem::path logPath() const;

private:
    std::filesystem::path file(const std::string& suffix) const;
    bool lockHeld() const;

    std::filesystem::path folder_;
    std::string identifier_;
    std::string stopFailure_;
};

} // namespace qv::extmanager
