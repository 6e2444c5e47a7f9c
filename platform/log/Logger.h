#pragma once

#include <string>
#include <string_view>

namespace qv::log {

enum class Level { debug, info, standard, error, fault };

// One logger per subsystem and category. Each call writes exactly one line.
// Where the line goes is decided once per process (see LogSinks): stderr, the systemd
// journal when $JOURNAL_STREAM is set, and any in-memory sink a test installed.
class Logger {
public:
    Logger(std::string subsystem, std::string category);

    void log(Level level, std::string_view line) const;
    void info(std::string_view line) const { log(Level::info, line); }
    void standard(std::string_view line) const { log(Level::standard, line); }
    void error(std::string_view line) const { log(Level::error, line); }

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

private:
    std::string subsystem_;
    std::string category_;
};

} // namespace qv::log
