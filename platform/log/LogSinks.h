#pragma once

#include "platform/log/LogRecord.h"

#include <functional>

namespace qv::log {

// Process-wide routing of log records. By default each record goes to the systemd journal
// when $JOURNAL_STREAM names our stderr (subsystem and category as the QUORVI_SUBSYSTEM and
// QUORVI_CATEGORY fields, level as PRIORITY), else to stderr as the line alone, in one write.
// Added sinks (tests' MemorySink) see every record too.
class LogSinks {
public:
    using Sink = std::function<void(const LogRecord&)>;

    // Adds a sink; returns a token for removeSink. A sink is called on the logging thread,
    // from several threads at once if they log at once.
    static int addSink(Sink sink);
    // Once it returns, the sink is not called any more and no other thread is still in it
    // (so its owner may go); a sink may remove itself.
    static void removeSink(int token);

    // Turns the default output (stderr or journal) on or off. On by default.
    static void setDefaultOutputEnabled(bool enabled);

    // Whether the default output is the journal: $JOURNAL_STREAM names this process's stderr
    // (read once). A child that inherits stderr then logs to the journal too.
    static bool stderrIsJournal();

    static void write(const LogRecord& record);
};

} // namespace qv::log
