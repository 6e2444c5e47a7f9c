#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace qv::camera::test {

// Lines describing what a test extension saw, in order, for tests to wait on. Optionally
// echoed to stdout (for a peer process whose output a test reads). Thread-safe.
class TestEventLog {
public:
    explicit TestEventLog(bool echo = false) : echo_(echo) {}

    void add(std::string line);
    std::vector<std::string> lines() const;
    int count(const std::string& line) const;
    int countPrefix(const std::string& prefix) const;
    bool waitFor(const std::function<bool(const std::vector<std::string>&)>& predicate,
                 std::chrono::milliseconds timeout) const;
    bool waitForLine(const std::string& line, std::chrono::milliseconds timeout, int times = 1) const;
    bool waitForPrefix(const std::string& prefix, std::chrono::milliseconds timeout, int times = 1) const;

private:
    const bool echo_;
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
};

} // namespace qv::camera::test
