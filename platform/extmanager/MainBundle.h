#pragma once

#include "platform/sys/Result.h"

#include <filesystem>

namespace qv::extmanager {

// The bundle of the running program: the folder that holds its executable as
// <Name>.app/Contents/MacOS/<executable> (the executable as the kernel reports it,
// /proc/self/exe). Any thread.
class MainBundle {
public:
    // Fails when the program does not run from an application bundle.
    static sys::Result<std::filesystem::path> path();
    // The folder the executable would be in when it is not in a bundle (for messages).
    static std::filesystem::path executableFolder();
};

} // namespace qv::extmanager
