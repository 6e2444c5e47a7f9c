#pragma once

#include "platform/sys/Result.h"

#include <chrono>
#include <filesystem>
#include <optional>

namespace qv::sys {

// Opens an application again after a pause, from a process of its own that outlives the
// caller (so the caller can quit first and the new copy passes the single-instance check).
// Opening a bundle starts its Contents/MacOS/<CFBundleExecutable>; a folder that is not a
// bundle opens the running program. The path reaches the relauncher as an argument of its
// own, never inside a command text. Any thread.
class ApplicationRelauncher {
public:
    // The pid of the started relauncher.
    static Result<int> scheduleOpen(const std::filesystem::path& bundlePath, std::chrono::milliseconds delay);

    // The program that opening `bundlePath` starts; an error when there is none.
    static Result<std::filesystem::path> executableToOpen(const std::filesystem::path& bundlePath);
};

} // namespace qv::sys
