#include "platform/sys/ApplicationRelauncher.h"

#include "platform/plist/PlistXml.h"
#include "platform/sys/ProcessSpawner.h"
#include "platform/sys/SafeFile.h"

#include <iterator>
#include <sstream>

namespace qv::sys {

namespace {
constexpr size_t kMaxInfoPlistBytes = 1024 * 1024;
}

Result<std::filesystem::path> ApplicationRelauncher::executableToOpen(const std::filesystem::path& bundlePath) {
    std::error_code ec;
    const auto info = bundlePath / "Contents" / "Info.plist";
    if (std::filesystem::is_regular_file(info, ec)) {
        auto bytes = SafeFile::read(info, kMaxInfoPlistBytes, SafeFile::Links::follow);
        if (!bytes) return Result<std::filesystem::path>::failure("unreadable " + info.string() + ": " + bytes.error().why);
        const std::string& text = *bytes;
        auto dict = plist::PlistXml::parseDictionary(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), kMaxInfoPlistBytes);
        if (!dict) return Result<std::filesystem::path>::failure("unreadable " + info.string());
        auto it = dict->find("CFBundleExecutable");
        const std::string* name = it == dict->end() ? nullptr : it->second.string();
        if (!name || name->empty() || name->find('/') != std::string::npos || *name == "." || *name == "..")
            return Result<std::filesystem::path>::failure("no usable CFBundleExecutable in " + info.string());
        auto executable = bundlePath / "Contents" / "MacOS" / *name;
        if (!std::filesystem::is_regular_file(executable, ec))
            return Result<std::filesystem::path>::failure("no executable at " + executable.string());
        return executable;
    }
    auto self = ProcessSpawner::currentExecutablePath();
    if (!self) return Result<std::filesystem::path>::failure(self.error());
    if (std::filesystem::equivalent(self->parent_path(), bundlePath, ec)) return *self;
    return Result<std::filesystem::path>::failure(bundlePath.string() + " is not an application bundle");
}

Result<int> ApplicationRelauncher::scheduleOpen(const std::filesystem::path& bundlePath,
                                                std::chrono::milliseconds delay) {
    auto executable = executableToOpen(bundlePath);
    if (!executable) return Result<int>::failure(executable.error());
    std::ostringstream seconds;
    // Writes milliseconds as decimal seconds with three fixed digits: 1250 gives "1.250" and 50
    // gives "0.050".
    seconds << delay.count() / 1000 << '.' << (delay.count() % 1000) / 100 << (delay.count() % 100) / 10
            << delay.count() % 10;
    SpawnOptions options;
    // Without this, destroying child on return would terminate the shell during its sleep.
    options.detached = true;
    // The script text is fixed; the pause and the program are its positional arguments.
    auto child = ProcessSpawner::spawn({"/bin/sh", "-c", "sleep \"$1\" && exec \"$2\"", "quorvi-relaunch",
                                        seconds.str(), executable->string()},
                                       options);
    if (!child) return Result<int>::failure(child.error());
    // exec replaces the shell, so this pid later belongs to the opened program.
    return child->pid();
}

} // namespace qv::sys
