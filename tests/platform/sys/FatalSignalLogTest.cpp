#include "platform/sys/FatalSignalLog.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using qv::sys::FatalSignalLog;

namespace {

// AddressSanitizer and ThreadSanitizer end a faulting process with a report of their own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kUnderSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kUnderSanitizer = true;
#else
constexpr bool kUnderSanitizer = false;
#endif
#else
constexpr bool kUnderSanitizer = false;
#endif

// Runs `die` in a child whose standard error is a pipe; the child's wait status and its output.
std::pair<int, std::string> deathOf(void (*die)()) {
    int pipe[2];
    if (::pipe(pipe) != 0) return {0, ""};
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipe[1], 2);
        ::close(pipe[0]);
        FatalSignalLog::install("TestProgram");
        FatalSignalLog::noteState("first state");
        FatalSignalLog::noteState("2 phones, sink connected");
        die();
        ::_exit(0);
    }
    ::close(pipe[1]);
    std::string output;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipe[0], buffer, sizeof buffer)) > 0)
        output.append(buffer, size_t(n));
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return {status, output};
}

void segfault() {
    volatile uintptr_t address = 16; // not known to the compiler as an address
    *reinterpret_cast<volatile int*>(address) = 1;
}

void abortNow() {
    std::abort();
}

} // namespace

TEST(FatalSignalLogTest, AFaultOrAnAbortLeavesOneLineAndEndsTheProcessAsBefore) {
    struct Case {
        void (*die)();
        int signal;
        std::string line;
    };
    const Case cases[] = {
        {segfault, SIGSEGV, "TestProgram: fatal signal SIGSEGV (fault address 0x10) in thread "},
        {abortNow, SIGABRT, "TestProgram: fatal signal SIGABRT in thread "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto [status, output] = deathOf(c.die);
        EXPECT_NE(output.find(c.line), std::string::npos) << output;
        EXPECT_NE(output.find("; last state: 2 phones, sink connected\n"), std::string::npos) << output;
        // Killed by the signal, as without the handler; under a sanitizer its own report ends
        // the process instead (an exit, or SIGABRT with abort_on_error).
        const bool bySignal = WIFSIGNALED(status) && WTERMSIG(status) == c.signal;
        const bool bySanitizer = kUnderSanitizer && ((WIFEXITED(status) && WEXITSTATUS(status) != 0) ||
                                                            (WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT));
        EXPECT_TRUE(bySignal || bySanitizer) << status;
    }
}
