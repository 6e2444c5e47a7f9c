#include "platform/log/LogSinks.h"

#include "platform/dispatch/Mutex.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <systemd/sd-journal.h>
#include <unistd.h>
#include <vector>

namespace qv::log {

namespace {

struct Entry {
    int token = 0;
    LogSinks::Sink sink;
    int calls = 0;        // in flight, under Registry::lock
    bool removed = false; // under Registry::lock
};

struct Registry {
    dispatch::Mutex lock;
    std::condition_variable callEnded;
    std::vector<std::shared_ptr<Entry>> sinks GUARDED_BY(lock);
    int nextToken GUARDED_BY(lock) = 1;
    std::atomic<bool> defaultEnabled{true};
};

// The sinks this thread is calling (a sink may log, or remove itself).
thread_local std::vector<const Entry*> callingNow;

Registry& registry() {
    static Registry* r = new Registry; // background threads may log during exit
    return *r;
}

// systemd sets $JOURNAL_STREAM to "<device>:<inode>" of the stream it connected to our
// stderr; it only counts while stderr still is that stream.
bool stderrIsJournal() {
    static const bool journal = [] {
        const char* env = std::getenv("JOURNAL_STREAM");
        if (!env) return false;
        unsigned long long dev = 0, ino = 0;
        if (std::sscanf(env, "%llu:%llu", &dev, &ino) != 2) return false;
        struct stat st {};
        if (fstat(STDERR_FILENO, &st) != 0) return false;
        return st.st_dev == dev && st.st_ino == ino;
    }();
    return journal;
}

int priority(Level level) {
    switch (level) {
    case Level::debug: return LOG_DEBUG;
    case Level::info: return LOG_INFO;
    case Level::standard: return LOG_NOTICE;
    case Level::error: return LOG_ERR;
    case Level::fault: return LOG_CRIT;
    }
    return LOG_NOTICE;
}

void writeDefault(const LogRecord& record) {
    if (stderrIsJournal()) {
        sd_journal_send("MESSAGE=%s", record.line.c_str(), "PRIORITY=%d", priority(record.level),
                        "QUORVI_SUBSYSTEM=%s", record.subsystem.c_str(), "QUORVI_CATEGORY=%s",
                        record.category.c_str(), nullptr);
        return;
    }
    // One write per line so that lines from several threads never interleave.
    std::string text = record.line;
    text.push_back('\n');
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
}

} // namespace

int LogSinks::addSink(Sink sink) {
    Registry& r = registry();
    dispatch::MutexLocker guard(r.lock);
    int token = r.nextToken++;
    auto entry = std::make_shared<Entry>();
    entry->token = token;
    entry->sink = std::move(sink);
    r.sinks.push_back(std::move(entry));
    return token;
}

void LogSinks::removeSink(int token) {
    Registry& r = registry();
    dispatch::MutexLocker guard(r.lock);
    auto it = std::find_if(r.sinks.begin(), r.sinks.end(), [token](const auto& e) { return e->token == token; });
    if (it == r.sinks.end()) return;
    auto entry = std::move(*it);
    r.sinks.erase(it);
    entry->removed = true;
    // Calls other threads are making into it end first: the sink's owner goes next.
    const auto own = std::count(callingNow.begin(), callingNow.end(), entry.get());
    while (entry->calls > own)
        r.callEnded.wait(guard.native());
}

void LogSinks::setDefaultOutputEnabled(bool enabled) { registry().defaultEnabled.store(enabled); }

void LogSinks::write(const LogRecord& record) {
    Registry& r = registry();
    if (r.defaultEnabled.load()) writeDefault(record);
    std::vector<std::shared_ptr<Entry>> sinks;
    {
        dispatch::MutexLocker guard(r.lock);
        if (r.sinks.empty()) return;
        sinks = r.sinks;
    }
    for (auto& entry : sinks) {
        {
            dispatch::MutexLocker guard(r.lock);
            if (entry->removed) continue;
            ++entry->calls;
        }
        callingNow.push_back(entry.get());
        entry->sink(record);
        callingNow.pop_back();
        dispatch::MutexLocker guard(r.lock);
        --entry->calls;
        r.callEnded.notify_all();
    }
}

} // namespace qv::log
