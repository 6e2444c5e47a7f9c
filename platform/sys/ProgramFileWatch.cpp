/*
 * Records the path, device and inode of a process's program file, then compares them with whatever
 * is at that path when asked again.
 */
#include "platform/sys/ProgramFileWatch.h"

#include <climits>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::sys {

namespace {

constexpr std::string_view kDeleted = " (deleted)";

std::optional<std::string> runningProgramLink(const std::string& link) {
    char buffer[PATH_MAX + 1];
    const ssize_t n = ::readlink(link.c_str(), buffer, PATH_MAX);
    if (n <= 0) return std::nullopt;
    // readlink writes no terminating zero, so the length has to come from its return value.
    return std::string(buffer, size_t(n));
}

} // namespace

std::optional<ProgramFileWatch> ProgramFileWatch::ofThisProcess() {
    return ofProcess(::getpid());
}

std::optional<ProgramFileWatch> ProgramFileWatch::ofProcess(int pid) {
    const std::string proc = "/proc/" + std::to_string(pid) + "/exe";
    auto program = runningProgramLink(proc);
    struct stat running {};
    // stat through the /proc link reaches the file being executed, so device and inode are those
    // of the running program even if its path has just been given to another file.
    if (!program || program->ends_with(kDeleted) || ::stat(proc.c_str(), &running) != 0) return std::nullopt;
    return ProgramFileWatch(proc, *program, running.st_dev, running.st_ino);
}

std::optional<std::string> ProgramFileWatch::gone() const {
    struct stat now {};
    if (::stat(path_.c_str(), &now) != 0) return std::string("deleted");
    if (now.st_dev != device_ || now.st_ino != inode_) return std::string("replaced by another file");
    auto link = runningProgramLink(link_);
    // An unreadable link, as after the process has ended, is no sign of deletion; the path check
    // above then decides alone.
    if (link && link->ends_with(kDeleted)) return std::string("deleted");
    return std::nullopt;
}

} // namespace qv::sys
