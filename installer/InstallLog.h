#pragma once

#include "platform/log/Logger.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace qv::installer {

// The installer's log: one line per call, "[<time>] <message>", appended to a plain-text
// file, and the message mirrored to the system log as "Quorvi-Install: <message>" (a text,
// never a format, so '%' signs stay as they are). The file and its folders are created when
// missing; a file that cannot be written loses its line and changes nothing else (the
// system log still gets it). Main thread.
class InstallLog {
public:
    explicit InstallLog(std::filesystem::path file);

    // $XDG_STATE_HOME/Quorvi/Quorvi-Install.log (~/.local/state by default); a relative
    // "Quorvi-Install.log" only when the user has no home folder at all.
    static std::filesystem::path defaultFile();

    const std::filesystem::path& file() const { return file_; }

    void log(std::string_view message) const;

    // The time as ISO 8601 in UTC with its zone designator: 2024-05-01T09:30:00Z.
    static std::string timestamp(std::chrono::system_clock::time_point time);
    // "[" + timestamp + "] " + message + line feed.
    static std::string line(std::chrono::system_clock::time_point time, std::string_view message);

private:
    std::filesystem::path file_;
    log::Logger logger_;
};

} // namespace qv::installer
