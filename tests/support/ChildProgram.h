#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace qv::test {

// A program run by a test as a separate process, its stderr and stdout collected line by
// line so that the test can wait for exact lines. Killed (SIGKILL) if still running when
// destroyed.
class ChildProgram {
public:
    // `program` is a path; `env` entries are added to (or replace) the test's environment.
    ChildProgram(std::string program, std::vector<std::string> args,
                 std::map<std::string, std::string> env = {});
    ~ChildProgram();
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }

    std::vector<std::string> lines() const;
    int count(const std::string& line) const;
    int countContaining(const std::string& part) const;
    bool waitForLine(const std::string& line, std::chrono::milliseconds timeout, int times = 1) const;
    bool waitForContaining(const std::string& part, std::chrono::milliseconds timeout, int times = 1) const;

    // Writes to the program's stdin.
    bool send(const std::string& text);
    void signal(int sig);
    // The exit status (as from waitpid's WEXITSTATUS, or 128 + signal) once it has exited;
    // by then every line it wrote has been collected.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);
    std::string transcript() const;

private:
    void readLoop(int fd);
    // Waits (briefly) until the reader has taken in all the program wrote before it ended.
    void drainOutput();

    pid_t pid_ = -1;
    int stdinFd_ = -1;
    int outputFd_ = -1;
    std::optional<int> exitStatus_;
    std::thread reader_;
    std::atomic<bool> readerIdle_{false}; // the reader waits for output, all before it handled
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// Path of a program built by this project.
std::string builtProgram(const std::string& name);
// Path of a bundle this build assembles (Quorvi.app), at the top of the build tree.
std::string builtBundle(const std::string& name);
// Path of a file of the source tree, given relative to its top.
std::string sourceFile(const std::string& relative);

} // namespace qv::test
