#include "platform/sys/ChildProcess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace qv::sys {

namespace {

constexpr auto kTerminateGrace = std::chrono::milliseconds(500);

// Turns a raw wait status into a shell-style code: exit code 3 stays 3, while death by SIGKILL (9)
// gives 137.
int statusFromWait(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

// An empty PidFd where the kernel has none: the program's end is then polled for.
PidFd openPidfd(int pid) {
    auto opened = PidFd::open(pid);
    return opened ? std::move(*opened) : PidFd();
}

} // namespace

// Opened while the program is our unreaped child, so the pid cannot have been reused.
ChildProcess::ChildProcess(int pid, bool detached) : pid_(pid), detached_(detached), pidfd_(openPidfd(pid)) {}

// The -1 left in other makes its destructor a no-op, so the child has one owner.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), detached_(other.detached_), pidfd_(std::move(other.pidfd_)),
      status_(other.status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The child held so far must be dealt with before its pid is overwritten; this can block
        // while it ends.
        finish();
        pid_ = std::exchange(other.pid_, -1);
        detached_ = other.detached_;
        pidfd_ = std::move(other.pidfd_);
        status_ = other.status_;
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    finish();
}

void ChildProcess::finish() {
    if (pid_ <= 0 || status_) return;
    if (detached_) {
        detach();
        return;
    }
    if (waitFor(std::chrono::nanoseconds(0))) return;
    terminate();
    if (waitFor(kTerminateGrace)) return;
    kill();
    // SIGKILL cannot be caught or ignored, so this normally returns soon; the hour is just an
    // upper bound.
    waitFor(std::chrono::hours(1));
}

std::optional<int> ChildProcess::waitFor(std::chrono::nanoseconds timeout) {
    if (status_ || pid_ <= 0) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int raw = 0;
        const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
        if (r == pid_) {
            status_ = statusFromWait(raw);
            pidfd_.reset();
            return status_;
        }
        if (r < 0 && errno != EINTR) return std::nullopt; // not our child (already reaped elsewhere)
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::nullopt;
        // The cast rounds down, so 0.4 ms would become 0 and the loop would spin; adding 1 avoids
        // that.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        if (pidfd_.valid()) {
            pollfd p{pidfd_.get(), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 5)));
        }
    }
}

bool ChildProcess::signal(int sig) {
    if (pid_ <= 0 || status_) return false;
        // The pidfd names exactly this process even if it has ended and been reaped elsewhere.
    if (pidfd_.valid()) return pidfd_.sendSignal(sig) == 0;
    return ::kill(pid_, sig) == 0;
}

bool ChildProcess::terminate() {
    return signal(SIGTERM);
}

bool ChildProcess::kill() {
    return signal(SIGKILL);
}

void ChildProcess::detach() {
    if (pid_ <= 0 || status_) return;
    // The thread gets its own copy of the pid, since this object may be gone before the program
    // ends.
    const int pid = std::exchange(pid_, -1);
    pidfd_.reset();
    std::thread([pid] {
        int raw = 0;
        while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

} // namespace qv::sys
