#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qv::installer {

// Runs one program with administrator rights through pkexec (named by its absolute path:
// never looked up in $PATH). polkit asks the user for an administrator's password;
// dismissing it ends pkexec with status 126, a refused authorisation with 127. The program's
// standard error is collected for the reason of a failure. Synchronous: waits until the
// command ends (killed at the timeout). Main thread of the installer.
class AdminCommand {
public:
    struct Outcome {
        bool started = false;          // pkexec could be started
        std::optional<int> exitStatus; // of pkexec (the program's own, or 126/127 from polkit)
        // Why it failed, for the user: pkexec missing, the password dismissed, polkit's
        // refusal, or the last line the program wrote to standard error.
        std::string error;
        bool succeeded() const { return started && exitStatus == 0; }
    };

    // `pkexec`: an absolute path, or empty where the system has none.
    explicit AdminCommand(std::filesystem::path pkexec, std::chrono::seconds timeout = std::chrono::hours(1));

    // Runs `pkexec argv...`.
    Outcome run(const std::vector<std::string>& argv) const;

private:
    std::filesystem::path pkexec_;
    std::chrono::seconds timeout_;
};

} // namespace qv::installer
