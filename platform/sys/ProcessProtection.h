#pragma once

#include <string>

namespace qv::sys {

// Keeps other programs of the same user out of this process, as ssh-agent and gpg-agent do:
// a process that is not dumpable (PR_SET_DUMPABLE 0) cannot be traced, its descriptors
// cannot be taken (pidfd_getfd), its memory cannot be read (/proc/<pid>/mem) and its
// /proc/<pid>/{exe,fd,maps,environ} are closed to them; only root (CAP_SYS_PTRACE) still can.
// What a same-user program can still do: signal it, read /proc/<pid>/{stat,status,cmdline},
// connect to its sockets, change the user's files, and start its own copy of the program.
//
// $QUORVI_DEBUGGABLE=1 leaves the process open (for gdb, strace, perf). Call from main
// before any thread starts.
class ProcessProtection {
public:
    // Makes the process non-dumpable unless $QUORVI_DEBUGGABLE is "1". Returns the line to
    // log: what was done, or why not.
    static std::string denyAttach();
    // Whether this process is not dumpable now (by denyAttach or otherwise).
    static bool attachDenied();
};

} // namespace qv::sys
