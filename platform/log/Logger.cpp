/*
 * Joins a logger's subsystem and category to each line and passes the record to LogSinks
 * synchronously, on the calling thread.
 */
#include "platform/log/Logger.h"

#include "platform/log/LogSinks.h"

namespace qv::log {

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void Logger::log(Level level, std::string_view line) const {
    LogSinks::write(LogRecord{subsystem_, category_, level, std::string(line)});
}

} // namespace qv::log
