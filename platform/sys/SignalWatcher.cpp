/*
 * Receives SIGINT and SIGTERM on a thread of its own and passes them to a dispatch queue. start()
 * blocks the signals and opens a signalfd and an eventfd; the constructor then starts run(), which
 * polls both. Each signal record becomes a queued handler call, and the destructor's write to the
 * eventfd ends the loop.
 */
#include "platform/sys/SignalWatcher.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace qv::sys {

namespace {

// Shared by the thread mask and the signalfd, which must agree: an unblocked signal would take its
// default action instead of waiting to be read.
sigset_t terminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

} // namespace

void SignalWatcher::blockTerminationSignalsInThisThread() {
    const sigset_t set = terminationSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Result<std::unique_ptr<SignalWatcher>> SignalWatcher::start(dispatch::Queue& queue, Handler handler) {
    using R = Result<std::unique_ptr<SignalWatcher>>;
    blockTerminationSignalsInThisThread();
    const sigset_t set = terminationSignals();
    io::UniqueFd signalFd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signalFd) return R::failure(std::string("cannot create signalfd: ") + std::strerror(errno));
    io::UniqueFd stopFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stopFd) return R::failure(std::string("cannot create eventfd: ") + std::strerror(errno));
    // The watcher thread inherits the mask blocked above.
    return std::unique_ptr<SignalWatcher>(
        new SignalWatcher(std::move(signalFd), std::move(stopFd), queue, std::move(handler)));
}

SignalWatcher::SignalWatcher(io::UniqueFd signalFd, io::UniqueFd stopFd, dispatch::Queue& queue,
                             Handler handler)
    : signalFd_(std::move(signalFd)), stopFd_(std::move(stopFd)), queue_(queue),
      handler_(std::move(handler)) {
    // Started last, because run() uses the descriptors, the queue and the handler at once.
    thread_ = std::thread([this] { run(); });
}

SignalWatcher::~SignalWatcher() {
    const uint64_t one = 1;
    if (::write(stopFd_.get(), &one, sizeof one) < 0) {
        // An eventfd write only fails on counter overflow, which one write cannot reach.
    }
    // The join must finish before the members go, since run() still uses them.
    if (thread_.joinable()) thread_.join();
}

void SignalWatcher::run() {
    pthread_setname_np(pthread_self(), "qv.signals");
    for (;;) {
        pollfd fds[2] = {{signalFd_.get(), POLLIN, 0}, {stopFd_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        signalfd_siginfo info{};
        // Drains all pending records; the descriptor is non-blocking, so the read fails when none
        // is left and control returns to poll().
        while (::read(signalFd_.get(), &info, sizeof info) == ssize_t(sizeof info)) {
            const int signal = int(info.ssi_signo);
            // The handler is copied into the block, so a queued call can still run after the
            // watcher is gone.
            queue_.async([handler = handler_, signal] { handler(signal); });
        }
    }
}

} // namespace qv::sys
