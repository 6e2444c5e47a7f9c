#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <cstdint>

namespace qv::sys {

// Whether the program file a process runs is still where it was started from: an uninstall
// deletes it (the kernel then names /proc/<pid>/exe "… (deleted)"), an install over it puts
// another file at its path. Cheap (a readlink and a stat); any thread.
class ProgramFileWatch {
public:
    // Notes the running program's path and file. Nothing to watch when it cannot be read.
    static std::optional<ProgramFileWatch> ofThisProcess();
    static std::optional<ProgramFileWatch> ofProcess(int pid);

    // Why the program file is gone ("deleted", "replaced by another file"), or nothing while
    // it is still there.
    std::optional<std::string> gone() const;
    const std::filesystem::path& path() const { return path_; }

private:
    ProgramFileWatch(std::string link, std::filesystem::path path, uint64_t device, uint64_t inode)
        : link_(std::move(link)), path_(std::move(path)), device_(device), inode_(inode) {}
    std::string link_; // /proc/<pid>/exe
    std::filesystem::path path_;
    uint64_t device_;
    uint64_t inode_;
};

} // namespace qv::sys
