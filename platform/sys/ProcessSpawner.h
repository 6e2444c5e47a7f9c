#pragma once

#include "platform/sys/ChildProcess.h"
#include "platform/sys/Result.h"
#include "platform/sys/SpawnOptions.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qv::sys {

// Starts programs from an argument vector (posix_spawn; no shell is involved). argv[0] is
// the program: a path, or a bare name looked up in $PATH. The child starts with no blocked
// signals and default signal dispositions (whatever this process blocks or ignores), and
// with no descriptor of this process beyond standard input, output and error.
class ProcessSpawner {
public:
    struct RunOutput {
        // Exit status (see ChildProcess); empty when the program was killed at the timeout.
        std::optional<int> exitStatus;
        bool timedOut = false;
        // At most kMaxCapturedBytes of each stream; the rest is read and dropped.
        std::string standardOutput;
        std::string standardError;
    };
    static constexpr size_t kMaxCapturedBytes = 4 * 1024 * 1024;

    // Fails when the argument vector is empty or the program cannot be started (the error
    // names the program and the reason, e.g. no such file).
    static Result<ChildProcess> spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

    // Runs the program with standard input from /dev/null, captures its output and waits
    // for it to end; at the timeout it is killed (SIGKILL) and reaped. The options'
    // detached flag and output targets are ignored.
    static Result<RunOutput> runAndWait(const std::vector<std::string>& argv,
                                        std::chrono::nanoseconds timeout, const SpawnOptions& options = {});

    // The running program's own executable (/proc/self/exe).
    static Result<std::filesystem::path> currentExecutablePath();
};

} // namespace qv::sys
