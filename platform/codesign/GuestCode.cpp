/*
 * Ties a running process to the bundle on disk that holds its executable, and records the digest
 * of the file it is really running. The overloads form a chain: a bare pid gets a pidfd, the pidfd
 * is checked against the pid, and the last overload does the work with a callback that tells
 * whether the process is still the same one. That overload opens the executable first and compares
 * everything learned later with this open file, so its steps cannot be reordered freely.
 */
#include "platform/codesign/GuestCode.h"

#include "platform/codesign/BundleLayout.h"
#include "platform/io/UniqueFd.h"
#include "platform/sys/PidFd.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qv::codesign {

namespace {

// The pid a pidfd refers to, from /proc/self/fdinfo; 0 or -1 once the process is gone.
std::optional<pid_t> pidOfPidfd(int pidfd) {
    std::ifstream in("/proc/self/fdinfo/" + std::to_string(pidfd));
    std::string line;
    while (std::getline(in, line)) {
        // The kernel writes a line such as "Pid:", a tab and 1234; parsing starts after the four
        // characters of the label and strtol skips the tab.
        if (line.rfind("Pid:", 0) == 0) return static_cast<pid_t>(std::strtol(line.c_str() + 4, nullptr, 10));
    }
    // Descriptors of other kinds have no such line, which is how the caller tells that it was not
    // given a pidfd.
    return std::nullopt;
}

CodeSignStatus noSuchCode(pid_t pid, const std::string& why) {
    return CodeSignStatus(errSecCSNoSuchCode, {}, {"pid " + std::to_string(pid) + ": " + why});
}

} // namespace

CodeSignResult<GuestCode> GuestCode::forProcess(pid_t pid, int pidfd) {
    if (pid <= 0 || pidfd < 0) return sys::Failure(CodeSignStatus(errSecParam));
    auto named = pidOfPidfd(pidfd);
    if (!named) return sys::Failure(CodeSignStatus(errSecParam, {}, {"not a pidfd"}));
    // An ended process reads as 0 or -1, which can never equal the positive pid checked above.
    if (*named != pid) return sys::Failure(noSuchCode(pid, "the process has ended"));
    // The descriptor stays borrowed: the callback is used only during this call, so the caller
    // must keep it open just until the call returns.
    return forProcess(pid, [pidfd] { return sys::PidFd::alive(pidfd); });
}

CodeSignResult<GuestCode> GuestCode::forProcess(pid_t pid) {
    if (pid <= 0) return sys::Failure(CodeSignStatus(errSecParam));
    auto pidfd = sys::PidFd::open(pid);
    if (!pidfd) return sys::Failure(noSuchCode(pid, pidfd.error()));
    return forProcess(pid, pidfd->get());
}

CodeSignResult<GuestCode> GuestCode::forProcess(pid_t pid, const std::function<bool()>& stillSameProcess) {
    if (pid <= 0 || !stillSameProcess) return sys::Failure(CodeSignStatus(errSecParam));
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";

    // The running file itself, then where it is, then proof that the process did not
    // start another program meanwhile (same file still behind the link).
    io::UniqueFd exe(::open(link.c_str(), O_RDONLY | O_CLOEXEC));
    if (!exe) return sys::Failure(noSuchCode(pid, std::strerror(errno)));
    // One byte more than the longest accepted path. readlink cuts a long target without reporting
    // it, so a completely filled buffer is the sign of a path over the limit, while one of exactly
    // kMaxPathBytes still passes.
    std::vector<char> buffer(BundleLayout::kMaxPathBytes + 1);
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) return sys::Failure(noSuchCode(pid, std::strerror(errno)));
    if (static_cast<size_t>(n) == buffer.size())
        return sys::Failure(noSuchCode(pid, "executable path too long"));
    std::string path(buffer.data(), static_cast<size_t>(n));
    struct stat opened {
    }, current{};
    if (::fstat(exe.get(), &opened) != 0 || ::stat(link.c_str(), &current) != 0)
        return sys::Failure(noSuchCode(pid, std::strerror(errno)));
    // Device and inode together identify a file, and the open descriptor keeps the inode from
    // being reused meanwhile. A difference means the process executed another program between the
    // open and this point, so the path just read may not belong to the opened file.
    if (opened.st_dev != current.st_dev || opened.st_ino != current.st_ino)
        return sys::Failure(CodeSignStatus(errSecCSGuestInvalid, {},
                                           {"pid " + std::to_string(pid) + " started another program"}));
    // Asked only after the reads from /proc: if the process is alive now, its pid was not
    // reassigned during them, so they all concerned this process. Asked earlier, it would leave a
    // gap.
    if (!stillSameProcess()) return sys::Failure(noSuchCode(pid, "the process has ended"));

    // Linux appends this text to the link's target once the file's name has been removed, so the
    // remaining path no longer leads to what is running.
    static const std::string kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() &&
        path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
        return sys::Failure(CodeSignStatus(errSecCSGuestInvalid, {},
                                           {path + ": the running executable was deleted or replaced"}));

    // For /Applications/Some.app/Contents/MacOS/Some, the three parents are MacOS, Contents and
    // Some.app. The last must have a code bundle's name, or the process counts as unsigned.
    const std::filesystem::path executable(path);
    const auto folder = executable.parent_path();
    const auto contents = folder.parent_path();
    const auto bundle = contents.parent_path();
    if (!executable.is_absolute() || folder.filename() != "MacOS" || contents.filename() != "Contents" ||
        !BundleLayout::isCodeBundleName(bundle.filename().string()))
        return sys::Failure(CodeSignStatus(errSecCSUnsigned, {}, {path + ": not in a bundle"}));

    // Hashed through the descriptor opened at the start, so a file put at the path since then does
    // not affect the digest.
    auto digest = Sha256::ofDescriptor(exe.get());
    if (!digest) return sys::Failure(noSuchCode(pid, std::strerror(errno)));

    auto code = StaticCode::atPath(bundle);
    if (!code) return sys::Failure(code.error());
    StaticCode bound = std::move(*code);
    // The bundle is found by path, which says nothing about what the process runs. Storing the
    // digest beside the executable's path relative to the bundle lets the static code's later
    // checks compare the two.
    bound.running_ =
        StaticCode::RunningExecutable{BundleLayout::executablePath(executable.filename().string()), *digest};
    return GuestCode(pid, executable, std::move(bound));
}

} // namespace qv::codesign
