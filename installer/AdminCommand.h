#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace qv::installer {

// Runs one shell command with administrator rights: `pkexec /bin/sh -c COMMAND`, the command
// passed as one argument (no further quoting layer). polkit asks the user for an
// administrator's password; dismissing it ends pkexec with status 126, a refused password
// with 127. pkexec shares this program's terminal and output streams, so that in a terminal
// its text agent can ask for the password there. Synchronous: waits until the command ends
// (killed at the timeout). Main thread of the installer.
class AdminCommand {
public:
    struct Outcome {
        bool started = false;          // pkexec could be started
        std::optional<int> exitStatus; // of pkexec (the command's own, or 126/127 from polkit)
        std::string error;             // why it did not start, or "exit status N" / "timed out"
        bool succeeded() const { return started && exitStatus == 0; }
    };

    // `program` is pkexec: a bare name is looked up in $PATH.
    explicit AdminCommand(std::string program = "pkexec", std::chrono::seconds timeout = std::chrono::hours(1));

    Outcome run(const std::string& command) const;

private:
    std::string program_;
    std::chrono::seconds timeout_;
};

} // namespace qv::installer
