#include "platform/sys/FatalSignalLog.h"

#include "platform/sys/SignalSafeLine.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <mutex>
#include <sys/prctl.h>
#include <unistd.h>

namespace qv::sys {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kStateBytes = 200;
constexpr size_t kProgramBytes = 64;

struct State {
    char text[kStateBytes + 1] = {};
};

char program[kProgramBytes + 1] = {};
State states[2];
std::atomic<int> current{0}; // the index of the last complete state
std::mutex writers;
struct sigaction previous[NSIG];
alignas(16) char alternateStack[64 * 1024];

void onFatalSignal(int signal, siginfo_t* info, void*) {
    SignalSafeLine line;
    line.text(program).text(": fatal signal ").signalName(signal);
    if (info && info->si_code > 0 && signal != SIGABRT) // raised by the kernel for a fault
        line.text(" (fault address ").hex(reinterpret_cast<uintptr_t>(info->si_addr)).text(")");
    else if (info && (info->si_code == SI_USER || info->si_code == SI_TKILL) && info->si_pid != ::getpid())
        line.text(" (sent by pid ").number(info->si_pid).text(")");
    char thread[17] = {};
    if (::prctl(PR_GET_NAME, thread, 0, 0, 0) == 0) line.text(" in thread ").text(thread);
    const State& state = states[current.load(std::memory_order_acquire)];
    line.text("; last state: ").text(state.text[0] ? std::string_view(state.text) : std::string_view("none noted"));
    line.writeTo(2);
    // As before this handler: the sanitizer's report, or the default action.
    ::sigaction(signal, &previous[signal], nullptr);
    ::raise(signal);
}

} // namespace

void FatalSignalLog::install(std::string_view name) {
    const size_t n = name.size() < kProgramBytes ? name.size() : kProgramBytes;
    std::memcpy(program, name.data(), n);
    program[n] = '\0';
    stack_t stack{};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof alternateStack;
    ::sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_sigaction = onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ::sigemptyset(&action.sa_mask);
    for (int signal : kSignals)
        ::sigaction(signal, &action, &previous[signal]);
}

void FatalSignalLog::noteState(std::string_view text) {
    std::lock_guard lock(writers);
    const int next = 1 - current.load(std::memory_order_relaxed);
    const size_t n = text.size() < kStateBytes ? text.size() : kStateBytes;
    std::memcpy(states[next].text, text.data(), n);
    states[next].text[n] = '\0';
    current.store(next, std::memory_order_release);
}

} // namespace qv::sys
