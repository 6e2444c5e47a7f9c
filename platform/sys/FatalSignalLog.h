#pragma once

#include <string_view>

namespace qv::sys {

// Leaves one line on standard error when the process dies of a fault or an abort (SIGSEGV,
// SIGBUS, SIGILL, SIGFPE, SIGABRT), so that no abnormal end goes without a word:
//   "<program>: fatal signal SIGSEGV (fault address 0x10) in thread camera.service.io; last state: <state>"
// (for a signal another process sent: "(sent by pid N)" instead of the address).
// The handler writes with write(2) only (SignalSafeLine), then hands the signal to what was
// there before (a sanitizer's handler, or the default action: the core dump), so the process
// ends as it would have. It runs on an alternate stack of the thread that installed it (so
// that a stack overflow of that thread still leaves its line).
//
// install() once, early, on the main thread. noteState() from any thread (a mutex orders the
// writers; the handler reads the last complete state without one).
class FatalSignalLog {
public:
    static void install(std::string_view program);
    // What the line says as the last state (cut to 200 bytes).
    static void noteState(std::string_view state);
};

} // namespace qv::sys
