#include "installer/AdminCommand.h"

#include "platform/sys/ProcessSpawner.h"

namespace qv::installer {

namespace {

// pkexec's statuses for a dismissed dialog and a refused authorisation.
constexpr int kDismissed = 126;
constexpr int kNotAuthorized = 127;

std::string lastLine(const std::string& text) {
    const size_t end = text.find_last_not_of(" \t\r\n");
    if (end == std::string::npos) return {};
    size_t begin = text.find_last_of('\n', end);
    begin = begin == std::string::npos ? 0 : begin + 1;
    return text.substr(begin, end - begin + 1);
}

} // namespace

AdminCommand::AdminCommand(std::filesystem::path pkexec, std::chrono::seconds timeout)
    : pkexec_(std::move(pkexec)), timeout_(timeout) {}

AdminCommand::Outcome AdminCommand::run(const std::vector<std::string>& argv) const {
    Outcome outcome;
    if (pkexec_.empty() || !pkexec_.is_absolute()) {
        outcome.error = "The administrator step needs pkexec (polkit), which is not installed here "
                        "(sudo apt-get install pkexec).";
        return outcome;
    }
    std::vector<std::string> command{pkexec_.string()};
    command.insert(command.end(), argv.begin(), argv.end());
    auto run = sys::ProcessSpawner::runAndWait(command, timeout_);
    if (!run) {
        outcome.error = "pkexec could not be started: " + run.error();
        return outcome;
    }
    outcome.started = true;
    outcome.exitStatus = run->exitStatus;
    const std::string said = lastLine(run->standardError);
    if (run->timedOut) {
        outcome.error = "The administrator step timed out.";
    } else if (run->exitStatus == kDismissed) {
        outcome.error = "The administrator password request was dismissed.";
    } else if (run->exitStatus == kNotAuthorized && said.empty()) {
        outcome.error =
            "polkit did not authorise the administrator step (no authentication agent, or a wrong "
            "password).";
    } else if (run->exitStatus != 0) {
        outcome.error = said.empty() ? "The administrator step failed with status " +
                                           std::to_string(run->exitStatus.value_or(-1)) + "."
                                     : said;
    }
    return outcome;
}

} // namespace qv::installer
