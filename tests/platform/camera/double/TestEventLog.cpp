/*
 * Keeps the lines of the log in a vector guarded by one mutex, and wakes waiters through a
 * condition variable after each new line. Counting and waiting look at the whole history, so a
 * line added before a wait began still satisfies it. Waits for a line or a prefix go through the
 * general predicate wait.
 */
#include "tests/platform/camera/double/TestEventLog.h"

#include <algorithm>
#include <cstdio>

namespace qv::camera::test {

void TestEventLog::add(std::string line) {
    if (echo_) {
        std::printf("%s\n", line.c_str());
        // When stdout is a pipe it is fully buffered, so without the flush a process reading it
        // would not see the line in time.
        std::fflush(stdout);
    }
    {
        std::lock_guard lock(lock_);
        lines_.push_back(std::move(line));
    }
    // Waiters may hold different predicates, so all are woken. The mutex is already released, so
    // they need not block on it again.
    changed_.notify_all();
}

std::vector<std::string> TestEventLog::lines() const {
    std::lock_guard lock(lock_);
    return lines_;
}

int TestEventLog::count(const std::string& line) const {
    std::lock_guard lock(lock_);
    return int(std::count(lines_.begin(), lines_.end(), line));
}

int TestEventLog::countPrefix(const std::string& prefix) const {
    std::lock_guard lock(lock_);
    // Searching backwards from position 0 can match only at the start of the line, so "sink"
    // counts "sink started" but not "a sink".
    return int(std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) { return l.rfind(prefix, 0) == 0; }));
}

bool TestEventLog::waitFor(const std::function<bool(const std::vector<std::string>&)>& predicate,
                           std::chrono::milliseconds timeout) const {
    std::unique_lock lock(lock_);
    // The predicate runs with the mutex held, so it must read the vector it is given and not call
    // back into this log. It is tested before the first sleep and once more at the timeout, and
    // that last answer is returned.
    return changed_.wait_for(lock, timeout, [&] { return predicate(lines_); });
}

bool TestEventLog::waitForLine(const std::string& line, std::chrono::milliseconds timeout, int times) const {
    return waitFor([&](const auto& lines) { return int(std::count(lines.begin(), lines.end(), line)) >= times; },
                   timeout);
}

bool TestEventLog::waitForPrefix(const std::string& prefix, std::chrono::milliseconds timeout, int times) const {
    return waitFor(
        [&](const auto& lines) {
            return int(std::count_if(lines.begin(), lines.end(),
                                     [&](const auto& l) { return l.rfind(prefix, 0) == 0; })) >= times;
        },
        timeout);
}

} // namespace qv::camera::test
