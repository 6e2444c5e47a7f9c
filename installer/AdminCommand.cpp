/*
 * Spawns the program with a shell command, waits for it up to the timeout, and reports whether it
 * failed to start, timed out or ended with a status.
 */
#include "installer/AdminCommand.h"

#include "platform/sys/ProcessSpawner.h"

namespace qv::installer {

AdminCommand::AdminCommand(std::string program, std::chrono::seconds timeout)
    : program_(std::move(program)), timeout_(timeout) {}

AdminCommand::Outcome AdminCommand::run(const std::string& command) const {
    Outcome outcome;
    auto child = sys::ProcessSpawner::spawn({program_, "/bin/sh", "-c", command});
    if (!child) {
        outcome.error = child.error();
        return outcome;
    }
    outcome.started = true;
    outcome.exitStatus = child->waitFor(timeout_);
    // The second wait gives the killed child up to five seconds to end; its result is dropped, so
    // exitStatus stays empty and succeeded() is false.
    if (!outcome.exitStatus) {
        child->kill();
        child->waitFor(std::chrono::seconds(5));
        outcome.error = "timed out";
    } else if (*outcome.exitStatus != 0) {
        outcome.error = "exit status " + std::to_string(*outcome.exitStatus);
    }
    return outcome;
}

} // namespace qv::installer
