#include "platform/log/LogSinks.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <systemd/sd-journal.h>
#include <unistd.h>
#include <vector>

namespace qv::log {

namespace {

struct Registry {
    std::mutex lock;
    std::vector<std::pair<int, LogSinks::Sink>> sinks;
    int nextToken = 1;
    std::atomic<bool> defaultEnabled{true};
};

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
    std::lock_guard<std::mutex> guard(r.lock);
    int token = r.nextToken++;
    r.sinks.emplace_back(token, std::move(sink));
    return token;
}

void LogSinks::removeSink(int token) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    std::erase_if(r.sinks, [token](const auto& entry) { return entry.first == token; });
}

void LogSinks::setDefaultOutputEnabled(bool enabled) { registry().defaultEnabled.store(enabled); }

void LogSinks::write(const LogRecord& record) {
    Registry& r = registry();
    if (r.defaultEnabled.load()) writeDefault(record);
    std::vector<Sink> sinks;
    {
        std::lock_guard<std::mutex> guard(r.lock);
        for (auto& entry : r.sinks) sinks.push_back(entry.second);
    }
    for (auto& sink : sinks) sink(record);
}

} // namespace qv::log
