#include "platform/extmanager/ExtensionSupervisor.h"

#include "platform/codesign/SignedProcess.h"
#include "platform/extmanager/RestartBackoff.h"
#include "platform/io/UniqueFd.h"
#include "platform/log/Logger.h"
#include "platform/plist/PlistXml.h"
#include "platform/sys/RuntimeDir.h"
#include "platform/sys/SignalSafeLine.h"
#include "platform/sys/SafeFile.h"
#include "platform/sys/Timing.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace qv::extmanager {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// ---- The supervisor's loop: system calls only (it runs in the child of a fork of a
// multi-threaded process, where nothing that may take a lock or allocate is safe). ----

struct Plan {
    const char* executable;
    char* const* argv;
    char* const* envp;
    int lockFd;
    int pidFd;
    int logFd;
    int nullFd;
    int reportFd;
    timespec stopGrace;
    const dispatch::TimeSource* clock;
    // The program of the application that activated the extension, and the file it was then
    // (0 when there is none to watch).
    const char* origin;
    dev_t originDevice;
    ino_t originInode;
    // The process's own command line (its argv memory), null when unknown.
    char* commandLine;
    size_t commandLineSize;
};

// What `ps` and `top` call the supervisor: its thread name and its command line.
constexpr char kSupervisorName[] = "quorvi-extension-supervisor";
constexpr char kSupervisorThreadName[] = "qv-sysext-sup";

constexpr long kOriginCheckNs = 500'000'000;
constexpr const char* kLinePrefix = "camera extension supervisor: ";

// Monotonic, so setting the wall clock moves no deadline. The result needs a 64-bit long: 32 bits
// would overflow after about two seconds.
long nowNs() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1'000'000'000L + t.tv_nsec;
}

// 2,500,000,000 ns becomes 2 s and 500,000,000 ns; the kernel rejects a nanosecond part of a full
// second or more.
timespec toTimespec(long ns) {
    return timespec{ns / 1'000'000'000L, ns % 1'000'000'000L};
}

int closeRange(unsigned first, unsigned last) {
    return static_cast<int>(::syscall(SYS_close_range, first, last, 0));
}

// Closes every descriptor above 2 except those in `keep` (sorted ascending).
void closeAllBut(const int* keep, int count) {
    // Closes the gaps between kept descriptors: for 5, 6 and 9 it closes 3 to 4, then 7 to 8, then
    // everything from 10 up.
    unsigned next = 3;
    for (int i = 0; i < count; ++i) {
        // Skips duplicates and descriptors below 3.
        if (keep[i] < static_cast<int>(next)) continue;
        if (static_cast<unsigned>(keep[i]) > next) closeRange(next, static_cast<unsigned>(keep[i]) - 1);
        next = static_cast<unsigned>(keep[i]) + 1;
    }
    closeRange(next, ~0U);
}

void publishPids(int fd, pid_t supervisor, pid_t extension) {
    sys::SignalSafeLine line;
    line.number(supervisor).text(" ").number(extension);
    const std::string_view text = line.view();
    char bytes[sys::SignalSafeLine::kCapacity + 1];
    std::memcpy(bytes, text.data(), text.size());
    bytes[text.size()] = '\n';
    const auto length = static_cast<ssize_t>(text.size() + 1);
    if (::pwrite(fd, bytes, size_t(length), 0) == length) (void)::ftruncate(fd, length);
}

[[noreturn]] void runExtension(const Plan& plan, pid_t supervisor) {
    // Ends with its supervisor, however that ends, so that no unsupervised copy keeps the
    // camera service from the next one.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
    // If the supervisor died before the prctl above, its death signal will never come; the changed
    // parent pid reveals that.
    if (::getppid() != supervisor) ::_exit(0);
    // A signal mask survives execve, and the supervisor keeps its control signals blocked. Without
    // this reset the extension would start with SIGTERM blocked.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(plan.nullFd, 0);
    ::dup2(plan.logFd, 1);
    ::dup2(plan.logFd, 2);
    // This includes the lock's descriptor. An flock lasts until its last copy is closed, so a copy
    // kept here could hold the lock after the supervisor's death.
    closeRange(3, ~0U);
    ::execve(plan.executable, plan.argv, plan.envp);
    ::_exit(127);
}

// Waits for one of `set` until the deadline (monotonic ns; 0 = no deadline). The signal, or 0.
int waitSignal(const sigset_t& set, long deadline) {
    // The signals in `set` must already be blocked, or they would be delivered in the ordinary way
    // instead of being picked up here.
    for (;;) {
        int sig;
        if (deadline == 0) {
            sig = ::sigwaitinfo(&set, nullptr);
        } else {
            // Worked out again on each turn, so an interrupted wait does not extend the deadline.
            const long left = deadline - nowNs();
            if (left <= 0) return 0;
            const timespec wait = toTimespec(left);
            sig = ::sigtimedwait(&set, nullptr, &wait);
        }
        if (sig > 0) return sig;
        if (errno == EAGAIN) return 0;
        // EINTR: again
    }
}

// True once the child has ended (its wait status in `status`, or -1 when it was reaped
// elsewhere).
bool reaped(pid_t child, int& status) {
    for (;;) {
        const pid_t r = ::waitpid(child, &status, WNOHANG);
        if (r == child) return true;
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) status = -1; // ECHILD: gone already
        return r < 0;
    }
}

int endExtension(pid_t child, const timespec& grace, const sigset_t& set) {
    ::kill(child, SIGTERM);
    const long deadline = nowNs() + grace.tv_sec * 1'000'000'000L + grace.tv_nsec;
    int status = -1;
    while (!reaped(child, status)) {
        if (waitSignal(set, deadline) == 0 && nowNs() >= deadline) {
            ::kill(child, SIGKILL);
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            return status;
        }
    }
    return status;
}

// "exited with status 1", "was killed by SIGSEGV (core dumped)".
void describeEnd(sys::SignalSafeLine& line, int status) {
    if (status == -1) line.text("ended (its status is unknown)");
    else if (WIFEXITED(status)) line.text("exited with status ").number(WEXITSTATUS(status));
    else if (WIFSIGNALED(status)) {
        line.text("was killed by ").signalName(WTERMSIG(status));
        if (WCOREDUMP(status)) line.text(" (core dumped)");
    } else line.text("ended with wait status ").number(status);
}

// The activating application's program is no longer the file it was: the application was
// removed (or replaced by another install).
bool originGone(const Plan& plan) {
    if (!plan.origin) return false;
    struct stat now {};
    if (::stat(plan.origin, &now) != 0) return errno == ENOENT || errno == ENOTDIR;
    return now.st_dev != plan.originDevice || now.st_ino != plan.originInode;
}

void logOriginGone(const Plan& plan) {
    sys::SignalSafeLine().text(kLinePrefix).text("the application's program ").text(plan.origin)
        .text(" is gone (the application was removed or replaced); ending the extension").writeTo(plan.logFd);
}

// Where this process's arguments lie in its memory (fields 48 and 49, arg_start and arg_end,
// of /proc/self/stat), for the supervisor to write its own name over them.
std::pair<char*, size_t> ownCommandLine() {
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return {nullptr, 0};
    // Fields after the command's name start with the third (state).
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long start = 0, end = 0;
    for (int n = 3; n <= 49 && fields >> field; ++n) {
        if (n == 48) start = std::strtoull(field.c_str(), nullptr, 10);
        if (n == 49) end = std::strtoull(field.c_str(), nullptr, 10);
    }
    if (start == 0 || end <= start) return {nullptr, 0};
    return {reinterpret_cast<char*>(static_cast<uintptr_t>(start)), size_t(end - start)};
}

[[noreturn]] void supervise(const Plan& plan) {
    // No handler of the application may run here: block everything, restore defaults.
    sigset_t all;
    ::sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    // Ignored signals would stay ignored through execve, so the reset serves the extension too.
    // SIGKILL and SIGSTOP cannot be changed.
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    // These stay blocked for the supervisor's whole life and are taken by waitSignal(). One that
    // arrives between a check and the next wait stays pending and is not lost.
    sigset_t control;
    ::sigemptyset(&control);
    ::sigaddset(&control, SIGTERM);
    ::sigaddset(&control, SIGINT);
    ::sigaddset(&control, SIGHUP);
    ::sigaddset(&control, SIGCHLD);
    ::sigprocmask(SIG_SETMASK, &control, nullptr);

    int keep[] = {plan.lockFd, plan.pidFd, plan.logFd, plan.nullFd, plan.reportFd};
    for (int i = 1; i < 5; ++i) // sort ascending (insertion)
        for (int j = i; j > 0 && keep[j] < keep[j - 1]; --j) {
            const int t = keep[j];
            keep[j] = keep[j - 1];
            keep[j - 1] = t;
        }
    closeAllBut(keep, 5);
    // Nothing of the application's terminal or pipes either.
    ::dup2(plan.nullFd, 0);
    ::dup2(plan.logFd, 1);
    ::dup2(plan.logFd, 2);
    ::prctl(PR_SET_NAME, kSupervisorThreadName, 0, 0, 0);
    // The command line inherited from the application would make it look like a second
    // copy of it: the arguments' memory is this process's own after the fork.
    if (plan.commandLine && plan.commandLineSize > 0) {
        ::memset(plan.commandLine, 0, plan.commandLineSize);
        ::memcpy(plan.commandLine, kSupervisorName, std::min(sizeof kSupervisorName, plan.commandLineSize) - 1);
    }
    // A fork of an application that may have closed itself to other programs; the next
    // launch proves this process through /proc/<pid>/fd (it holds the lock), which needs it
    // dumpable. It holds nothing but its four files; the extension it starts closes itself.
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    (void)::chdir("/");

    const pid_t self = ::getpid();
    // Published before the report, so the pid file already names the supervisor when launch()
    // returns.
    publishPids(plan.pidFd, self, 0);
    (void)::write(plan.reportFd, &self, sizeof self);
    ::close(plan.reportFd);

    RestartBackoff backoff(*plan.clock);
    for (;;) {
        backoff.started();
        const pid_t child = ::_Fork(); // no fork handlers of the application here
        if (child == 0) runExtension(plan, self);
        if (child < 0) {
            sys::SignalSafeLine().text(kLinePrefix).text("cannot start the extension (fork failed, errno ")
                .number(errno).text(")").writeTo(plan.logFd);
        }
        bool stopping = false;
        if (child > 0) {
            publishPids(plan.pidFd, self, child);
            int status = -1;
            const char* why = nullptr;
            while (!reaped(child, status)) {
                const int sig = waitSignal(control, nowNs() + kOriginCheckNs);
                if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP) why = "the supervisor was asked to stop";
                else if (sig == 0 && originGone(plan)) {
                    logOriginGone(plan);
                    why = "its application is gone";
                }
                if (why) {
                    status = endExtension(child, plan.stopGrace, control);
                    stopping = true;
                    break;
                }
            }
            publishPids(plan.pidFd, self, 0);
            sys::SignalSafeLine line;
            line.text(kLinePrefix).text("the extension (pid ").number(child).text(") ");
            describeEnd(line, status);
            if (stopping) {
                line.text(", ended because ").text(why);
                line.writeTo(plan.logFd);
                break;
            }
            const auto next = backoff.ended();
            line.text(" after ").seconds(next.ranFor.count());
            if (next.backingOff)
                line.text("; it ended ").number(next.endsInARow).text(" times in a row: waiting ")
                    .seconds(next.pause.count()).text(" before starting it again");
            else
                line.text("; starting it again in ").seconds(next.pause.count());
            line.writeTo(plan.logFd);
            const long deadline = nowNs() + static_cast<long>(next.pause.count()) * 1'000'000L;
            int sig = 0;
            while (nowNs() < deadline) {
                const long until = nowNs() + kOriginCheckNs < deadline ? nowNs() + kOriginCheckNs : deadline;
                sig = waitSignal(control, until);
                if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP) break;
                if (sig == 0 && originGone(plan)) {
                    logOriginGone(plan);
                    sig = SIGTERM;
                    break;
                }
            }
            if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP) break;
            continue;
        }
        // The fork failed: try again after the back-off's pause.
        const auto next = backoff.ended();
        const long deadline = nowNs() + static_cast<long>(next.pause.count()) * 1'000'000L;
        int sig;
        while ((sig = waitSignal(control, deadline)) == SIGCHLD) {
        }
        if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP) break;
    }
    ::_exit(0);
}

// ---- The application's side ----

bool readSmallFile(const fs::path& path, std::string& out, size_t limit) {
    auto bytes = sys::SafeFile::read(path, limit);
    if (!bytes) return false;
    out = std::move(bytes).value();
    return true;
}

// Our files in our own private folder: what another program left in the place of one (a
// link, a directory, a FIFO) is removed, with a line, so that the extension starts.
sys::Result<void> clearPlaceOf(const fs::path& path) {
    auto cleared = sys::SafeFile::clearFor(path, S_IFREG);
    if (!cleared) return sys::Result<void>::failure(cleared.error());
    if (!cleared->empty())
        log::Logger("com.lantrel.sysext", "supervisor")
            .error("sysext: removed " + *cleared + " that stood at " + path.string() + " in place of a file of ours");
    return {};
}

// The supervisor places descriptors on 0, 1 and 2: those it keeps must lie above (an
// application may run with its standard streams closed).
io::UniqueFd aboveStandardStreams(io::UniqueFd fd) {
    if (!fd || fd.get() > 2) return fd;
    // Duplicates to the lowest free descriptor from 3 up. If that fails, the result is empty and
    // the callers report the error.
    return io::UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
}

std::string plistText(const plist::Dictionary& dict, const std::string& key) {
    const plist::PlistValue* value = plist::find(dict, key);
    return value && value->string() ? *value->string() : std::string();
}

} // namespace

sys::Result<ExtensionSupervisor> ExtensionSupervisor::forIdentifier(const std::string& identifier) {
    auto folder = sys::RuntimeDir::subfolder("quorvi/sysext");
    if (!folder) return sys::Result<ExtensionSupervisor>::failure(folder.error());
    return ExtensionSupervisor(*folder, identifier);
}

ExtensionSupervisor::ExtensionSupervisor(fs::path stateFolder, std::string identifier)
    : folder_(std::move(stateFolder)), identifier_(std::move(identifier)) {}

fs::path ExtensionSupervisor::file(const std::string& suffix) const {
    return folder_ / (identifier_ + suffix);
}

fs::path ExtensionSupervisor::logPath() const {
    return file(".log");
}

fs::path ExtensionSupervisor::stagingPath(const fs::path& bundle) const {
    return folder_ / identifier_ / bundle.filename();
}

// Replaces the staged copy as a whole, so no file of an earlier version mixes with the new one. A
// staging folder that does not exist yet is no error for remove_all.
sys::Result<fs::path> ExtensionSupervisor::stage(const fs::path& bundle) const {
    std::error_code ec;
    const fs::path staging = folder_ / identifier_;
    fs::remove_all(staging, ec);
    if (ec) return sys::Result<fs::path>::failure("cannot remove " + staging.string() + ": " + ec.message());
    // mkdir fails if something has reappeared at the path, and gives the folder to its owner
    // alone.
    if (::mkdir(staging.c_str(), 0700) != 0)
        return sys::Result<fs::path>::failure("cannot create " + staging.string() + ": " +
                                              std::strerror(errno));
    const fs::path target = stagingPath(bundle);
    // Links are copied as links; following them would put other files' contents in the copy.
    fs::copy(bundle, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) return sys::Result<fs::path>::failure("cannot copy " + bundle.string() + ": " + ec.message());
    return target;
}

bool ExtensionSupervisor::lockHeld() const {
    io::UniqueFd fd(::open(file(".lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return false;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
        ::flock(fd.get(), LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
}

std::optional<ExtensionSupervisor::Active> ExtensionSupervisor::active() const {
    if (!lockHeld()) return std::nullopt;
    Active active;
    active.properties.bundleIdentifier = identifier_;
    std::string pids;
    if (readSmallFile(file(".pid"), pids, 64)) {
        long supervisor = 0, extension = 0;
        if (std::sscanf(pids.c_str(), "%ld %ld", &supervisor, &extension) == 2) {
            active.supervisor = static_cast<pid_t>(supervisor);
            active.extension = static_cast<pid_t>(extension);
        }
    }
    std::string record;
    if (readSmallFile(file(".plist"), record, 64 * 1024))
        if (auto dict = plist::PlistXml::parseDictionary(
                {reinterpret_cast<const uint8_t*>(record.data()), record.size()})) {
            active.properties.url = plistText(*dict, "Path");
            active.properties.bundleVersion = plistText(*dict, "CFBundleVersion");
            active.properties.bundleShortVersion = plistText(*dict, "CFBundleShortVersionString");
            active.signatureDigest = plistText(*dict, "SignatureDigest");
        }
    return active;
}

sys::Result<pid_t> ExtensionSupervisor::launch(const ExtensionBundle& staged, const fs::path& origin) {
    using R = sys::Result<pid_t>;
    auto fail = [](const std::string& what) { return R::failure(what + ": " + std::strerror(errno)); };
    for (const char* suffix : {".lock", ".pid", ".log", ".plist"})
        if (auto cleared = clearPlaceOf(file(suffix)); !cleared) return R::failure(cleared.error());

    io::UniqueFd lock = aboveStandardStreams(
        io::UniqueFd(::open(file(".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)));
    if (!lock) return fail("cannot open " + file(".lock").string());
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0)
        return R::failure("the extension " + identifier_ + " is active");

    // The record of what runs, for the next activation's replacement question.
    plist::Dictionary record;
    record["Path"] = staged.path().string();
    record["CFBundleIdentifier"] = staged.properties().bundleIdentifier;
    record["CFBundleVersion"] = staged.properties().bundleVersion;
    record["CFBundleShortVersionString"] = staged.properties().bundleShortVersion;
    record["SignatureDigest"] = ExtensionBundle::signatureDigest(staged.path()).value_or("");
    if (auto text = plist::PlistXml::write(record)) (void)sys::SafeFile::replace(file(".plist"), *text, 0600);

    io::UniqueFd pids = aboveStandardStreams(io::UniqueFd(::open(
        file(".pid").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600)));
    if (!pids) return fail("cannot open " + file(".pid").string());
    auto opened = sys::SafeFile::openLog(logPath(), 0600, true);
    if (!opened) return R::failure(opened.error());
    io::UniqueFd log = aboveStandardStreams(std::move(opened).value());
    if (!log) return fail("cannot open " + logPath().string());
    io::UniqueFd null = aboveStandardStreams(io::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
    if (!null) return fail("cannot open /dev/null");
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return fail("cannot make a pipe");
    io::UniqueFd reportRead(report[0]);
    io::UniqueFd reportWrite = aboveStandardStreams(io::UniqueFd(report[1]));
    if (!reportWrite) return fail("cannot make a pipe");

    // Everything the children use is made before forking.
    std::error_code ec;
    const std::string executable = fs::absolute(staged.executable(), ec).string();
    std::vector<char*> argv{const_cast<char*>(executable.c_str()), nullptr};
    const auto grace = sys::Timing::scaled(2s);
    const auto commandLine = ownCommandLine();
    const std::string originText = origin.string();
    struct stat originFile {};
    const bool watchOrigin = !originText.empty() && ::stat(originText.c_str(), &originFile) == 0;
    const Plan plan{executable.c_str(),
                    argv.data(),
                    environ,
                    lock.get(),
                    pids.get(),
                    log.get(),
                    null.get(),
                    reportWrite.get(),
                    toTimespec(static_cast<long>(grace.count())),
                    dispatch::TimeSource::system().get(), // made here: the child must not construct it
                    watchOrigin ? originText.c_str() : nullptr,
                    originFile.st_dev,
                    originFile.st_ino,
                    commandLine.first,
                    commandLine.second};

    const pid_t launcher = ::fork();
    if (launcher < 0) return fail("cannot fork");
    if (launcher == 0) {
        ::setsid();
        const pid_t supervisor = ::_Fork();
        if (supervisor == 0) supervise(plan);
        ::_exit(supervisor > 0 ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(launcher, &status, 0) < 0 && errno == EINTR) {
    }
    reportWrite.reset();
    lock.reset(); // the supervisor holds the lock now
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return R::failure("cannot start the extension's supervisor");

    pid_t supervisor = 0;
    pollfd p{reportRead.get(), POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0 ||
        ::read(reportRead.get(), &supervisor, sizeof supervisor) != sizeof supervisor)
        return R::failure("the extension's supervisor did not report");
    return supervisor;
}

namespace {

// The application whose program the supervisor runs (it is a fork of it).
constexpr const char* kApplicationIdentifier = "com.lantrel.QuorviMac";

// Inode numbers are unique only within one device, so both must match.
bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A pidfd for `pid` when that process, checked after the pidfd pinned it, passes `proof`.
template <class Proof> sys::PidFd provenProcess(pid_t pid, Proof proof) {
    if (pid <= 1 || pid == ::getpid()) return {};
    auto pidfd = sys::PidFd::open(pid);
    if (!pidfd) return {};
    if (!proof("/proc/" + std::to_string(pid), *pidfd) || !pidfd->alive()) return {};
    return std::move(*pidfd);
}

// The process has the file `target` open (one of its descriptors is that file).
bool holdsOpen(const std::string& proc, const struct stat& target) {
    // stat() follows the links in the fd folder to the open files. A folder that cannot be read
    // proves nothing and gives false.
    std::error_code ec;
    for (fs::directory_iterator it(proc + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
        struct stat open {};
        if (::stat(it->path().c_str(), &open) == 0 && sameFile(open, target)) return true;
    }
    return false;
}

// The process runs an executable that lies in `folder` (and is that very file).
bool runsFrom(const std::string& proc, const fs::path& folder) {
    char path[PATH_MAX];
    // readlink adds no terminator, so the length it returns marks the end of the path.
    const ssize_t n = ::readlink((proc + "/exe").c_str(), path, sizeof path - 1);
    if (n <= 0) return false;
    const std::string executable(path, size_t(n));
    // The trailing slash keeps a sibling such as "cam2" from passing for the folder "cam".
    const std::string prefix = folder.string() + "/";
    if (executable.compare(0, prefix.size(), prefix) != 0) return false;
    // The exe link leads to the file that is really running, so a different file now at the same
    // path is refused.
    struct stat running {}, file {};
    return ::stat((proc + "/exe").c_str(), &running) == 0 && ::stat(executable.c_str(), &file) == 0 &&
           sameFile(running, file);
}

// The parent process of `proc`, from its stat line ("pid (comm) state ppid ..."; the name may
// hold spaces and parentheses, so the fields are read after the last ')'). Readable for any
// process, dumpable or not.
pid_t parentOf(const std::string& proc) {
    std::string stat;
    char buffer[1024];
    io::UniqueFd fd(::open((proc + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return 0;
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer - 1);
    if (n <= 0) return 0;
    stat.assign(buffer, size_t(n));
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    char state = 0;
    long parent = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &parent) != 2) return 0;
    return static_cast<pid_t>(parent);
}

// The process runs an earlier copy of this very program that has been replaced on disk since
// (an update installed over the application that started it): its executable is a deleted
// file at this program's place in its bundle, the bundle being this program's bundle or the
// name an install moved it to beside it (".<bundle>.staging-…", ".<bundle>.old-…"). Nothing of
// it can be verified any more, but only a replaced copy of this program reads so.
bool runsReplacedCopyOfThisProgram(const std::string& proc) {
    char path[PATH_MAX], self[PATH_MAX];
    const ssize_t n = ::readlink((proc + "/exe").c_str(), path, sizeof path - 1);
    const ssize_t m = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0 || m <= 0) return false;
    static const std::string kDeleted = " (deleted)";
    const std::string executable(path, size_t(n));
    if (executable.size() <= kDeleted.size() ||
        executable.compare(executable.size() - kDeleted.size(), kDeleted.size(), kDeleted) != 0)
        return false;
    const fs::path running = executable.substr(0, executable.size() - kDeleted.size());
    const fs::path own(std::string(self, size_t(m)));
    // <bundle>/Contents/MacOS/<program>
    const fs::path ownBundle = own.parent_path().parent_path().parent_path();
    const fs::path runningBundle = running.parent_path().parent_path().parent_path();
    if (running.filename() != own.filename() || running.parent_path().filename() != "MacOS" ||
        running.parent_path().parent_path().filename() != "Contents" ||
        runningBundle.parent_path() != ownBundle.parent_path())
        return false;
    const std::string name = runningBundle.filename().string();
    const std::string bundle = ownBundle.filename().string();
    return name == bundle || name.rfind("." + bundle + ".staging-", 0) == 0 ||
           name.rfind("." + bundle + ".old-", 0) == 0;
}

} // namespace

bool ExtensionSupervisor::stop(std::chrono::nanoseconds timeout) {
    stopFailure_.clear();
    auto current = active();
    if (!current) return true;
    auto waitReleased = [this](std::chrono::nanoseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (lockHeld()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    };
    struct stat lock {};
    const bool lockKnown = ::stat(file(".lock").c_str(), &lock) == 0;
    // The supervisor is a fork of the application that started it: it holds the lock and runs
    // the signed application's program (or an earlier copy of this program, replaced since). A lock can be held by anything the user runs (a
    // `flock` command and its child inherit it), so the lock alone proves nothing.
    std::string notOurs;
    sys::PidFd supervisor =
        provenProcess(current->supervisor, [&](const std::string& proc, const sys::PidFd& pidfd) {
            if (!lockKnown || !holdsOpen(proc, lock)) return false;
            notOurs = codesign::SignedProcess::refusal(current->supervisor, pidfd, {kApplicationIdentifier});
            if (!notOurs.empty() && runsReplacedCopyOfThisProgram(proc)) notOurs.clear();
            return notOurs.empty();
        });
    std::error_code ec;
    const fs::path staged = fs::weakly_canonical(folder_ / identifier_, ec);
    // The extension closes itself to other programs (its executable cannot be read then):
    // a child of the proven supervisor is the extension too, as the supervisor starts
    // nothing else.
    sys::PidFd extension = provenProcess(current->extension, [&](const std::string& proc, const sys::PidFd&) {
        return (!ec && runsFrom(proc, staged)) ||
               (supervisor && current->supervisor > 1 && parentOf(proc) == current->supervisor);
    });
    if (!supervisor) {
        stopFailure_ = "the lock " + file(".lock").string() + " is held, but pid " +
                       std::to_string(current->supervisor) + " (named by " + file(".pid").string() + ") is " +
                       (notOurs.empty() ? "not the process holding it"
                                        : "not a signed Quorvi program (" + notOurs + ")") +
                       "; nothing was signalled";
        return false;
    }
    supervisor.sendSignal(SIGTERM);
    if (waitReleased(timeout)) return true;
    supervisor.sendSignal(SIGKILL);
    if (extension) extension.sendSignal(SIGKILL);
    if (waitReleased(1s)) return true;
    stopFailure_ = "the supervisor (pid " + std::to_string(current->supervisor) + ") did not end";
    return false;
}

// Leaves the lock file in place: were it deleted, a later launch could lock a new file while an
// older one is still held. The log stays too, and errors are ignored.
void ExtensionSupervisor::removeFiles() const {
    std::error_code ec;
    fs::remove_all(folder_ / identifier_, ec);
    fs::remove(file(".plist"), ec);
    fs::remove(file(".pid"), ec);
}

} // namespace qv::extmanager
