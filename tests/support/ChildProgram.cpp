/*
 * Runs a program as a child process for a test, with one pipe into its stdin and another taking
 * stdout and stderr together, so that their order is kept. A reader thread cuts that output into
 * lines, stores them under lock_ and wakes the waiting calls, which count matches over the whole
 * output so far. waitForExit reaps the process, and the exit status it stores then keeps signal
 * and the destructor from using the pid again.
 */
#include "tests/support/ChildProgram.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qv::test {

std::string builtProgram(const std::string& name) { return std::string(QUORVI_BIN_DIR) + "/" + name; }
std::string builtBundle(const std::string& name) { return std::string(QUORVI_BIN_DIR) + "/../" + name; }
std::string sourceFile(const std::string& relative) { return std::string(QUORVI_SOURCE_DIR) + "/" + relative; }

ChildProgram::ChildProgram(std::string program, std::vector<std::string> args,
                           std::map<std::string, std::string> env) {
    int in[2], out[2];
    // Close-on-exec keeps these descriptors out of the started program; dup2 clears the flag on
    // the copies it makes for the standard streams.
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // The given entries come second so that they win over the inherited ones.
    for (auto& [k, v] : env) merged[k] = v;
    std::vector<std::string> envStrings;
    for (auto& [k, v] : merged) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp;
    // Pointers are taken once the vector is complete, since growth could move the strings. What
    // allocates is done before fork: the child of a process with several threads may make only
    // async-signal-safe calls until exec.
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        // The signal mask survives execve, so signals blocked in the test would stay blocked in
        // the program.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(argv[0], argv.data(), envp.data());
        // Reached only if execve failed; the test then sees exit status 127, although started() is
        // true.
        _exit(127);
    }
    close(in[0]);
    // While this process held the write end, the reader could not meet the end of the output.
    close(out[1]);
    stdinFd_ = in[1];
    outputFd_ = out[0];
    if (pid_ < 0) return;
    reader_ = std::thread(&ChildProgram::readLoop, this, outputFd_);
}

ChildProgram::~ChildProgram() {
    if (pid_ > 0 && !exitStatus_) {
        ::kill(pid_, SIGKILL);
        waitForExit(std::chrono::seconds(10));
    }
    if (stdinFd_ >= 0) close(stdinFd_);
    // Joined before outputFd_ is closed, so that the reader cannot poll a descriptor number that
    // has since been given to something else.
    if (reader_.joinable()) reader_.join();
    if (outputFd_ >= 0) close(outputFd_);
}

void ChildProgram::readLoop(int fd) {
    std::string partial;
    char buffer[4096];
    for (;;) {
        // Idle only while waiting with everything read so far handled; busy from before the
        // bytes leave the pipe, so a drain sees them either pending there or in hand here.
        readerIdle_ = true;
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        readerIdle_ = false;
        // poll also returns when the last writer has closed its end; read then gives 0 and the
        // loop ends.
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        partial.append(buffer, static_cast<size_t>(n));
        size_t nl;
        // A read may end inside a line: from "ab\ncd" this stores ab and keeps cd until the rest
        // arrives.
        while ((nl = partial.find('\n')) != std::string::npos) {
            {
                std::lock_guard<std::mutex> guard(lock_);
                lines_.push_back(partial.substr(0, nl));
            }
            changed_.notify_all();
            partial.erase(0, nl + 1);
        }
    }
    if (!partial.empty()) {
        std::lock_guard<std::mutex> guard(lock_);
        lines_.push_back(partial);
    }
    readerIdle_ = true; // the end: nothing more will come
    changed_.notify_all();
}

std::vector<std::string> ChildProgram::lines() const {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
}

int ChildProgram::count(const std::string& line) const {
    std::lock_guard<std::mutex> guard(lock_);
    int n = 0;
    for (auto& l : lines_) n += l == line;
    return n;
}

int ChildProgram::countContaining(const std::string& part) const {
    std::lock_guard<std::mutex> guard(lock_);
    int n = 0;
    for (auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
}

bool ChildProgram::waitForLine(const std::string& line, std::chrono::milliseconds timeout, int times) const {
    std::unique_lock<std::mutex> lock(lock_);
    // Lines that arrived before the call count too, so with times at 2 one more is enough if the
    // first is already there.
    return changed_.wait_for(lock, timeout, [&] {
        int n = 0;
        for (auto& l : lines_) n += l == line;
        return n >= times;
    });
}

bool ChildProgram::waitForContaining(const std::string& part, std::chrono::milliseconds timeout,
                                     int times) const {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, timeout, [&] {
        int n = 0;
        for (auto& l : lines_) n += l.find(part) != std::string::npos;
        return n >= times;
    });
}

bool ChildProgram::send(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(stdinFd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void ChildProgram::signal(int sig) {
    // Once the process has been reaped, its pid may be given to another one.
    if (pid_ > 0 && !exitStatus_) ::kill(pid_, sig);
}

std::optional<int> ChildProgram::waitForExit(std::chrono::milliseconds timeout) {
    if (exitStatus_ || pid_ <= 0) return exitStatus_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // A program ended by SIGKILL (9) gives 137. The status is stored because a process can
            // be reaped only once, and later calls return it from here.
            exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            drainOutput();
            return exitStatus_;
        }
        if (r < 0) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        poll(nullptr, 0, 5);
    }
}

void ChildProgram::drainOutput() {
    // Not "until end of file": programs it started (a detached extension) may hold the pipe open.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline) {
        int pending = 0;
        if (ioctl(outputFd_, FIONREAD, &pending) != 0) return;
        // pending has to be read before the flag. The other way round, the reader could take the
        // bytes between the two checks, and both would look finished while lines were still
        // missing.
        if (pending == 0 && readerIdle_) return;
        poll(nullptr, 0, 1);
    }
}

std::string ChildProgram::transcript() const {
    std::lock_guard<std::mutex> guard(lock_);
    std::string out;
    for (auto& l : lines_) out += l + "\n";
    return out;
}

} // namespace qv::test
