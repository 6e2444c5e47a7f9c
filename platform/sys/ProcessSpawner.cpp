/*
 * Starts child processes through posix_spawn and either hands them to the caller or waits and
 * collects their output. spawn and runAndWait both go through startProgram, which turns the
 * options into spawn attributes and file actions, and both wrap the pid in a ChildProcess.
 * runAndWait passes pipe ends for the two outputs, closes its own copies of the write ends, then
 * alternates between poll and drain until the child has ended or the deadline has passed. In the
 * latter case it kills and reaps the child before it reads what is left.
 */
#include "platform/sys/ProcessSpawner.h"

#include "platform/io/UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace qv::sys {

namespace {

// posix_spawn attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnSetup() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Copies this process's environment without the keys that the options unset or set, then appends
// the set ones, so no inherited value competes with a new one. With PATH=/bin and LANG=C
// inherited, LANG unset and PATH set to /x, the child gets just PATH=/x. A key that is both unset
// and set ends up set.
std::vector<std::string> childEnvironment(const SpawnOptions& options) {
    auto keyOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    auto replaced = [&](const std::string& key) {
        if (std::find(options.unsetEnvironment.begin(), options.unsetEnvironment.end(), key) !=
            options.unsetEnvironment.end())
            return true;
        return std::any_of(options.environment.begin(), options.environment.end(),
                           [&](const auto& kv) { return kv.first == key; });
    };
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        if (!replaced(keyOf(entry))) env.push_back(std::move(entry));
    }
    for (const auto& [key, value] : options.environment)
        env.push_back(key + "=" + value);
    return env;
}

// The result points into the given strings, so that vector must stay alive and unchanged until the
// spawn call returns. The closing null marks the end of the array for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

void addOutput(posix_spawn_file_actions_t* actions, int fd, const SpawnOptions::Output& output) {
    switch (output.kind) {
    case SpawnOptions::Output::Kind::inherit:
        break;
    case SpawnOptions::Output::Kind::file:
        // Appending keeps what the file already holds, and when both outputs name the same path,
        // neither overwrites the other.
        posix_spawn_file_actions_addopen(actions, fd, output.path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
        break;
    case SpawnOptions::Output::Kind::discard:
        posix_spawn_file_actions_addopen(actions, fd, "/dev/null", O_WRONLY, 0);
        break;
    }
}

// Starts the program and returns its pid. pipeOut/pipeErr >= 0 replace the options' output
// targets; stdin comes from /dev/null when asked.
Result<int> startProgram(const std::vector<std::string>& argv, const SpawnOptions& options, bool detached,
                         bool stdinFromNull, int pipeOut, int pipeErr) {
    if (argv.empty() || argv[0].empty()) return Result<int>::failure("no program given");

    SpawnSetup setup;
    // Exec resets caught signals by itself but passes on ignored ones and the signal mask, so both
    // are set explicitly.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    // In a session of its own the child has no controlling terminal, so the hangup or interrupt of
    // this process's terminal does not reach it.
    if (detached) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&setup.attr, flags);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&setup.attr, &all);

    // The child carries out these actions in the order they are added. The pipe ends must be
    // duplicated onto 1 and 2 before everything from 3 up is closed; the duplicates do not inherit
    // close-on-exec.
    if (stdinFromNull) posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    if (pipeOut >= 0)
        posix_spawn_file_actions_adddup2(&setup.actions, pipeOut, 1);
    else
        addOutput(&setup.actions, 1, options.standardOutput);
    if (pipeErr >= 0)
        posix_spawn_file_actions_adddup2(&setup.actions, pipeErr, 2);
    else
        addOutput(&setup.actions, 2, options.standardError);
    // Added after the outputs, so a relative output path is opened from this process's directory,
    // while a relative program path containing a slash is resolved from the new one.
    if (options.workingDirectory)
        posix_spawn_file_actions_addchdir_np(&setup.actions, options.workingDirectory->c_str());
    // Descriptors opened without close-on-exec by any library of this process stay here.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

    std::vector<std::string> args = argv;
    std::vector<std::string> env = childEnvironment(options);
    auto argp = pointers(args);
    auto envp = pointers(env);

    pid_t pid = -1;
    const bool searchPath = argv[0].find('/') == std::string::npos;
    const int rc =
        searchPath
            ? posix_spawnp(&pid, argv[0].c_str(), &setup.actions, &setup.attr, argp.data(), envp.data())
            : posix_spawn(&pid, argv[0].c_str(), &setup.actions, &setup.attr, argp.data(), envp.data());
    // The posix_spawn functions return the error number instead of setting errno.
    if (rc != 0) return Result<int>::failure("cannot start " + argv[0] + ": " + std::strerror(rc));
    return int(pid);
}

// Reads until the pipe is empty for now (EAGAIN, open stays true) or has ended or failed (open
// becomes false and the caller stops polling it). The descriptor must be non-blocking, or the call
// would wait for the end of the stream.
void drain(int fd, std::string& into, bool& open) {
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            // With 4194000 bytes stored, room is 304: a read of 16384 bytes adds 304 and later
            // ones add nothing. Reading goes on regardless, because a full pipe would block the
            // child.
            const size_t room =
                ProcessSpawner::kMaxCapturedBytes - std::min(into.size(), ProcessSpawner::kMaxCapturedBytes);
            into.append(buffer, std::min(size_t(n), room));
            continue;
        }
        if (n == 0) open = false;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) open = false;
        return;
    }
}

} // namespace

Result<ChildProcess> ProcessSpawner::spawn(const std::vector<std::string>& argv,
                                           const SpawnOptions& options) {
    // A detached child also gets /dev/null as standard input; otherwise it shares this process's
    // input.
    auto pid = startProgram(argv, options, options.detached, options.detached, -1, -1);
    if (!pid) return Result<ChildProcess>::failure(pid.error());
    return ChildProcess(*pid, options.detached);
}

Result<ProcessSpawner::RunOutput> ProcessSpawner::runAndWait(const std::vector<std::string>& argv,
                                                             std::chrono::nanoseconds timeout,
                                                             const SpawnOptions& options) {
    using R = Result<RunOutput>;
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0)
        return R::failure(std::string("cannot create pipe: ") + std::strerror(errno));
    // Owned at once, so a failure to create the second pipe still closes the first. Close-on-exec
    // set at creation keeps a child started by another thread from holding a write end open.
    io::UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]);
    if (::pipe2(errPipe, O_CLOEXEC) != 0)
        return R::failure(std::string("cannot create pipe: ") + std::strerror(errno));
    io::UniqueFd errRead(errPipe[0]), errWrite(errPipe[1]);

    auto pid = startProgram(argv, options, false, true, outWrite.get(), errWrite.get());
    if (!pid) return R::failure(pid.error());
    ChildProcess child(*pid, false);
    // While this process kept a write end, the read ends would never report end of file.
    outWrite.reset();
    errWrite.reset();
    ::fcntl(outRead.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(errRead.get(), F_SETFL, O_NONBLOCK);

    RunOutput result;
    bool outOpen = true, errOpen = true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Reads until the program has ended and its output is drained. A descendant that keeps
    // the pipes open does not hold this up once the program itself has ended.
    while (!child.waitFor(std::chrono::nanoseconds(0))) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            // The child is killed before the wait, so the hour is only an upper bound. What it
            // wrote earlier is still in the pipes and is collected afterwards; exitStatus stays
            // empty.
            child.kill();
            child.waitFor(std::chrono::hours(1));
            drain(outRead.get(), result.standardOutput, outOpen);
            drain(errRead.get(), result.standardError, errOpen);
            result.timedOut = true;
            return result;
        }
        pollfd fds[3];
        nfds_t count = 0;
        if (outOpen) fds[count++] = {outRead.get(), POLLIN, 0};
        if (errOpen) fds[count++] = {errRead.get(), POLLIN, 0};
        // Wakes the poll when the program ends, even if its outputs are silent or held open by a
        // descendant.
        if (child.exitDescriptor() >= 0) fds[count++] = {child.exitDescriptor(), POLLIN, 0};
        // The cast rounds down, so the added millisecond keeps the last stretch from spinning: 0.4
        // ms left gives 1 instead of 0.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        // Without a pidfd the end of the program is noticed by polling every few milliseconds.
        const long long slice = child.exitDescriptor() >= 0 ? left : std::min<long long>(left, 5);
        ::poll(fds, count, static_cast<int>(std::min<long long>(slice, 60'000)));
        if (outOpen) drain(outRead.get(), result.standardOutput, outOpen);
        if (errOpen) drain(errRead.get(), result.standardError, errOpen);
    }
    // The program may have written more between the last drain and its end; those bytes are still
    // in the pipes.
    drain(outRead.get(), result.standardOutput, outOpen);
    drain(errRead.get(), result.standardError, errOpen);
    result.exitStatus = child.exitStatus();
    return result;
}

Result<std::filesystem::path> ProcessSpawner::currentExecutablePath() {
    char buffer[PATH_MAX + 1];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, PATH_MAX);
    if (n <= 0)
        return Result<std::filesystem::path>::failure(std::string("cannot read /proc/self/exe: ") +
                                                      std::strerror(errno));
    // readlink adds no null byte, so the length it returned delimits the text.
    return std::filesystem::path(std::string(buffer, size_t(n)));
}

} // namespace qv::sys
