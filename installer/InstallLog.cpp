/*
 * Formats log lines and appends them to a file, then mirrors each message to the system logger.
 * log builds the whole line through line and timestamp before it opens the file, and a problem
 * with the file is not reported to the caller.
 */
#include "installer/InstallLog.h"

#include "platform/sys/SafeFile.h"
#include "platform/sys/UserFolders.h"

#include <ctime>
#include <cerrno>
#include <unistd.h>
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
    // The result has 20 characters and a terminator, which fit the 32 bytes; strftime would return
    // 0 for a text that did not fit, giving an empty string.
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
    if (file_.has_parent_path()) fs::create_directories(file_.parent_path(), ec);
    // Appended only to a regular file: a link or a FIFO at the log's place is not followed
    // and holds nothing up (the line still reaches the system log below).
    if (auto out = sys::SafeFile::openLog(file_, 0644)) {
        size_t done = 0;
        // write may take only part of the line, so the loop goes on from done; an interrupted call
        // is repeated, and another failure drops the rest.
        while (done < text.size()) {
            const ssize_t n = ::write(out->get(), text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += size_t(n);
        }
    }
    std::string mirrored = "Quorvi-Install: ";
    mirrored += message;
    logger_.standard(mirrored);
}

} // namespace qv::installer
