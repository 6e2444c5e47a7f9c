/*
 * Registers a callback with LogSinks for the object's lifetime and appends a copy of each record
 * to a vector under one mutex. The counting calls look at the vector as it stands, while the
 * waiting calls go through waitFor(), which the callback wakes after each append.
 */
#include "platform/log/MemorySink.h"

#include "platform/log/LogSinks.h"

namespace qv::log {

MemorySink::MemorySink() {
    token_ = LogSinks::addSink([this](const LogRecord& record) {
        {
            dispatch::MutexLocker guard(lock_);
            records_.push_back(record);
        }
        // Notified with the lock already released, so a woken waiter does not block on it at once.
        cv_.notify_all();
    });
}

// removeSink() returns only once no other thread is in the callback, so the members it uses can
// then go.
MemorySink::~MemorySink() { LogSinks::removeSink(token_); }

std::vector<LogRecord> MemorySink::records() const {
    dispatch::MutexLocker guard(lock_);
    return records_;
}

std::vector<std::string> MemorySink::lines() const {
    dispatch::MutexLocker guard(lock_);
    std::vector<std::string> out;
    for (auto& r : records_) out.push_back(r.line);
    return out;
}

int MemorySink::count(const std::string& line) const {
    dispatch::MutexLocker guard(lock_);
    int n = 0;
    for (auto& r : records_) n += r.line == line;
    return n;
}

int MemorySink::countContaining(const std::string& part) const {
    dispatch::MutexLocker guard(lock_);
    int n = 0;
    for (auto& r : records_) n += r.line.find(part) != std::string::npos;
    return n;
}

bool MemorySink::waitFor(const std::function<bool(const std::vector<LogRecord>&)>& predicate,
                         dispatch::Duration timeout) const {
    dispatch::MutexLocker lock(lock_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Checked before the first wait, so records already logged count, and once more on timeout.
    // The predicate runs with lock_ held: it must not log or call this sink.
    while (!predicate(records_))
        if (cv_.wait_until(lock.native(), deadline) == std::cv_status::timeout) return predicate(records_);
    return true;
}

bool MemorySink::waitForLine(const std::string& line, dispatch::Duration timeout, int times) const {
    return waitFor(
        [&](const std::vector<LogRecord>& records) {
            // Recounted from the start on each wake-up; clear() therefore resets the count.
            int n = 0;
            for (auto& r : records) n += r.line == line;
            return n >= times;
        },
        timeout);
}

bool MemorySink::waitForContaining(const std::string& part, dispatch::Duration timeout, int times) const {
    return waitFor(
        [&](const std::vector<LogRecord>& records) {
            int n = 0;
            for (auto& r : records) n += r.line.find(part) != std::string::npos;
            return n >= times;
        },
        timeout);
}

void MemorySink::clear() {
    dispatch::MutexLocker guard(lock_);
    records_.clear();
}

} // namespace qv::log
