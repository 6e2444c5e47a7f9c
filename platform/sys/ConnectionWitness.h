#pragma once

#include "platform/io/UniqueFd.h"
#include "platform/sys/PidFd.h"
#include "platform/sys/Result.h"

#include <chrono>
#include <filesystem>
#include <sys/types.h>

namespace qv::sys {

// A Unix-socket connection made by a fresh copy of this program, for a process that is not
// dumpable (see ProcessProtection) and must still be recognised by the program it connects
// to. A server tells who connected from /proc/<pid>/exe of the connecting process, and the
// kernel closes that file of a non-dumpable process to every other unprivileged process. So
// the connection is made by a witness: this program's executable started anew (fresh memory,
// no descriptor of ours, dumpable as every program is), which connects, hands the connected
// socket back and keeps running, holding nothing, until this object ends it. The server
// identifies the witness, which runs exactly this program; the socket is used here.
//
// The witness shows a same-user process no more than a copy of the program that process
// could start itself; this process stays closed.
//
// The program's main() must call runIfWitness() first. Not thread-safe; one owner.
class ConnectionWitness {
public:
    static constexpr const char* kArgument = "--quorvi-connection-witness";

    // When argv names this process a witness: connects to the socket argv gives, hands the
    // socket to the parent on standard input, waits to be ended and never returns. Otherwise
    // returns at once. Call first in main(), before any thread starts.
    static void runIfWitness(int argc, char** argv);

    // Whether this program's connections go through witnesses: set by its main() once it
    // has denied attaching (a program whose main does not run witnesses leaves it false).
    static void enable();
    static bool enabled();

    // Starts a witness of this program that connects to `socket` (a stream socket), and
    // waits up to `timeout` for its answer. The error says why there is no connection (the
    // witness could not start, connect's reason, no answer).
    static Result<ConnectionWitness> connect(const std::filesystem::path& socket,
                                             std::chrono::milliseconds timeout);

    ConnectionWitness(ConnectionWitness&& other) noexcept;
    ConnectionWitness& operator=(ConnectionWitness&& other) noexcept;
    ConnectionWitness(const ConnectionWitness&) = delete;
    ConnectionWitness& operator=(const ConnectionWitness&) = delete;
    // Ends the witness (SIGKILL) and reaps it.
    ~ConnectionWitness();

    // The connected socket (blocking, close-on-exec); empty after the first call.
    io::UniqueFd takeSocket() { return std::move(socket_); }
    pid_t pid() const { return pid_; }

private:
    ConnectionWitness() = default;
    void end();

    pid_t pid_ = -1;
    PidFd pidfd_;
    io::UniqueFd socket_;
};

} // namespace qv::sys
