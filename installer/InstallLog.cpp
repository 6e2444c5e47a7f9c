/*
 * Records each message twice, as a time-stamped line in a file and as a prefixed entry in the
 * system log. The file is opened and closed within every call, so no handle is held between
 * messages.
 */
#include "installer/InstallLog.h"

#include "platform/sys/UserFolders.h"

#include <ctime>
#include <fstream>
#include <system_error>

namespace qv::installer {

namespace fs = std::filesystem;

InstallLog::InstallLog(fs::path file) : file_(std::move(file)), logger_("com.lantrel.QuorviMac.Install", "installer") {}

fs::path InstallLog::defaultFile() {
    auto state = sys::UserFolders::stateHome();
    const fs::path name = "Quorvi-Install.log";
    return state ? *state / "Quorvi" / name : name;
}

std::string InstallLog::timestamp(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    // strftime returns the length without the terminator: 20 for a four-digit year, well within
    // the buffer.
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(text, n);
}

std::string InstallLog::line(std::chrono::system_clock::time_point time, std::string_view message) {
    std::string out = "[" + timestamp(time) + "] ";
    out += message;
    out += '\n';
    return out;
}

void InstallLog::log(std::string_view message) const {
    const std::string text = line(std::chrono::system_clock::now(), message);
    std::error_code ec;
    // A bare file name has no folder to create. The error code keeps a failure from throwing; the
    // open below then fails and the line is dropped.
    if (file_.has_parent_path()) fs::create_directories(file_.parent_path(), ec);
    {
        std::ofstream out(file_, std::ios::binary | std::ios::app);
        if (out) out << text;
    }
    std::string mirrored = "Quorvi-Install: ";
    mirrored += message;
    logger_.standard(mirrored);
}

} // namespace qv::installer
