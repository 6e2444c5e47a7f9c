#include "platform/sys/ConnectionWitness.h"

#include "platform/sys/PidFd.h"

#include "platform/sys/ProcessSpawner.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <utility>
#include <unistd.h>

extern char** environ;

namespace qv::sys {

namespace {

std::atomic<bool> witnessesEnabled{false};

// The witness's answer on its standard input (a stream socket to the parent), one message:
//
//   offset 0  int32  0 when connected, else the error number of socket() or connect()
//   ancillary data: SCM_RIGHTS with the connected socket, when offset 0 holds 0
struct Answer {
    int32_t error;
};

bool fillAddress(const char* path, sockaddr_un& address) {
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    const size_t length = std::strlen(path);
    if (length == 0 || length >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path, length);
    return true;
}

[[noreturn]] void witness(const char* socketPath, pid_t parent) {
    // Ends with the process it serves, however that ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (::getppid() != parent) ::_exit(1);
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    Answer answer{0};
    int connected = -1;
    sockaddr_un address{};
    if (!fillAddress(socketPath, address)) {
        answer.error = ENAMETOOLONG;
    } else if ((connected = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) < 0) {
        answer.error = errno;
    } else if (::connect(connected, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        answer.error = errno;
    }
    iovec part{&answer, sizeof answer};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (answer.error == 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &connected, sizeof(int));
    }
    while (::sendmsg(0, &message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    // Nothing of the connection stays here.
    if (connected >= 0) ::close(connected);
    ::close(0);
    for (;;)
        ::pause();
}

} // namespace

void ConnectionWitness::runIfWitness(int argc, char** argv) {
    if (argc != 4 || std::strcmp(argv[1], kArgument) != 0) return;
    witness(argv[2], static_cast<pid_t>(std::strtol(argv[3], nullptr, 10)));
}

void ConnectionWitness::enable() { witnessesEnabled.store(true); }
bool ConnectionWitness::enabled() { return witnessesEnabled.load(); }

Result<ConnectionWitness> ConnectionWitness::connect(const std::filesystem::path& socket,
                                                     std::chrono::milliseconds timeout) {
    using R = Result<ConnectionWitness>;
    auto program = ProcessSpawner::currentExecutablePath();
    if (!program) return R::failure(program.error());
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return R::failure(std::string("socketpair: ") + std::strerror(errno));
    io::UniqueFd ours(pair[0]), theirs(pair[1]);

    const std::string programText = program->string(), socketText = socket.string();
    const std::string parent = std::to_string(::getpid());
    char* argv[] = {const_cast<char*>(programText.c_str()), const_cast<char*>(kArgument),
                    const_cast<char*>(socketText.c_str()), const_cast<char*>(parent.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, theirs.get(), 0);
    sigset_t none, all;
    ::sigemptyset(&none);
    ::sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    ConnectionWitness w;
    const int spawned = ::posix_spawn(&w.pid_, programText.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        w.pid_ = -1;
        return R::failure("cannot start " + programText + ": " + std::strerror(spawned));
    }
    if (auto pidfd = PidFd::open(w.pid_)) w.pidfd_ = std::move(*pidfd);
    theirs.reset();

    pollfd p{ours.get(), POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return R::failure("the connection witness did not answer within " +
                                      std::to_string(timeout.count()) + " ms");
    Answer answer{-1};
    iovec part{&answer, sizeof answer};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = ::recvmsg(ours.get(), &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    for (cmsghdr* h = CMSG_FIRSTHDR(&message); n > 0 && h; h = CMSG_NXTHDR(&message, h))
        if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(h), sizeof fd);
            w.socket_.reset(fd); // any further descriptor is not expected, and stays closed
            break;
        }
    if (n != static_cast<ssize_t>(sizeof answer))
        return R::failure("the connection witness ended without an answer");
    if (answer.error != 0) return R::failure(socketText + ": " + std::strerror(answer.error));
    if (!w.socket_ || (message.msg_flags & MSG_CTRUNC))
        return R::failure("the connection witness sent no socket");
    return w;
}

ConnectionWitness::ConnectionWitness(ConnectionWitness&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)), socket_(std::move(other.socket_)) {}

ConnectionWitness& ConnectionWitness::operator=(ConnectionWitness&& other) noexcept {
    if (this != &other) {
        end();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::move(other.pidfd_);
        socket_ = std::move(other.socket_);
    }
    return *this;
}

ConnectionWitness::~ConnectionWitness() { end(); }

void ConnectionWitness::end() {
    if (pid_ <= 0) return;
    if (!pidfd_ || pidfd_.sendSignal(SIGKILL) == EBADF) ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    pidfd_.reset();
}

} // namespace qv::sys
