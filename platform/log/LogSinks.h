#pragma once

#include "platform/log/LogRecord.h"

#include <functional>

namespace qv::log {

// Process-wide routing of log records. By default records go to the journal when
// $JOURNAL_STREAM names our stderr, else to stderr as "<subsystem>[<category>] <line>"...
// except that the application's own lines already begin with the program name, so stderr
// shows the line alone.
class LogSinks {
public:
    using Sink = std::function<void(const LogRecord&)>;

    // Adds a sink; returns a token for removeSink.
    static int addSink(Sink sink);
    static void removeSink(int token);

    // Turns the default output (stderr or journal) on or off. On by default.
    static void setDefaultOutputEnabled(bool enabled);

    static void write(const LogRecord& record);
};

} // namespace qv::log
