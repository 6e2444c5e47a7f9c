#pragma once

#include "platform/dispatch/Mutex.h"
#include "platform/dispatch/Queue.h"
#include "platform/log/LogRecord.h"

#include <condition_variable>
#include <functional>
#include <string>
#include <vector>

namespace qv::log {

// Collects every record logged while it exists, for tests to assert exact lines.
class MemorySink {
public:
    MemorySink();
    ~MemorySink();
    MemorySink(const MemorySink&) = delete;
    MemorySink& operator=(const MemorySink&) = delete;

    std::vector<LogRecord> records() const;
    std::vector<std::string> lines() const;
    int count(const std::string& line) const;          // exact matches
    int countContaining(const std::string& part) const; // substring matches

    // Waits until a line equal to `line` has been logged `times` times.
    bool waitForLine(const std::string& line, dispatch::Duration timeout, int times = 1) const;
    // Waits until some line contains `part`.
    bool waitForContaining(const std::string& part, dispatch::Duration timeout, int times = 1) const;
    bool waitFor(const std::function<bool(const std::vector<LogRecord>&)>& predicate,
                 dispatch::Duration timeout) const;

    void clear();

private:
    int token_;
    mutable dispatch::Mutex lock_;
    mutable std::condition_variable cv_;
    std::vector<LogRecord> records_ GUARDED_BY(lock_);
};

} // namespace qv::log
