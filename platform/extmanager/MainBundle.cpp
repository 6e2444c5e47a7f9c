#include "platform/extmanager/MainBundle.h"

#include "platform/sys/ProcessSpawner.h"

namespace qv::extmanager {

sys::Result<std::filesystem::path> MainBundle::path() {
    auto exe = sys::ProcessSpawner::currentExecutablePath();
    if (!exe) return sys::Result<std::filesystem::path>::failure(exe.error());
    const auto macos = exe->parent_path();
    const auto contents = macos.parent_path();
    const auto bundle = contents.parent_path();
    // For /Applications/A.app/Contents/MacOS/a the three parents are MacOS, Contents and A.app;
    // the comparison is case-sensitive.
    if (macos.filename() != "MacOS" || contents.filename() != "Contents" || bundle.extension() != ".app")
        return sys::Result<std::filesystem::path>::failure(exe->string() +
                                                           " is not in an application bundle");
    return bundle;
}

std::filesystem::path MainBundle::executableFolder() {
    auto exe = sys::ProcessSpawner::currentExecutablePath();
    // An empty path stands for an unknown executable, so callers need no error branch.
    return exe ? exe->parent_path() : std::filesystem::path();
}

} // namespace qv::extmanager
