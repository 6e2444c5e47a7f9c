/*
 * Tracks the running instances of a bundle identifier through files whose flock state, not their
 * mere existence, tells who is alive. Registering and listing check the identifier, take the
 * bundle lock and then scan the folder, so that scanning, removing stale files and creating an
 * entry look like one step to other callers. requestQuit builds on the listing but acts after the
 * bundle lock has been released, which is why it pins each process with a PidFd before asking the
 * proof and signalling.
 */
#include "platform/sys/InstanceRegistry.h"

#include "platform/io/UniqueFd.h"
#include "platform/sys/RuntimeDir.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <unistd.h>

namespace qv::sys {

namespace {

std::string errnoText(const std::string& what, int err) {
    return what + ": " + std::strerror(err);
}

// Only an interrupted call is repeated, so on a nonzero return errno still holds the reason for
// the caller.
int flockRetrying(int fd, int operation) {
    int rc;
    do {
        rc = ::flock(fd, operation);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// Holds "<bundleID>.lock" exclusively for one registry operation.
Result<io::UniqueFd> lockBundle(const std::filesystem::path& folder, const std::string& bundleID) {
    // The lock file stays in the folder after use: if it were unlinked, one caller could hold the
    // old inode while another creates and locks a new one. Its suffix is not a number, so
    // pidOfEntry skips it.
    const auto path = folder / (bundleID + ".lock");
    io::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return Result<io::UniqueFd>::failure(errnoText("cannot open " + path.string(), errno));
    if (flockRetrying(fd.get(), LOCK_EX) != 0)
        return Result<io::UniqueFd>::failure(errnoText("cannot lock " + path.string(), errno));
    return fd;
}

// The pid in an entry name "<bundleID>.<pid>", or 0 when the name is something else.
int pidOfEntry(std::string_view name, const std::string& bundleID) {
    // At least one character must follow the dot, which keeps digits.front() below valid. For the
    // identifier "app", "app.42" gives 42, while "app.beta.42" gives 0 because its rest is not all
    // digits.
    if (name.size() <= bundleID.size() + 1 || name.substr(0, bundleID.size()) != bundleID ||
        name[bundleID.size()] != '.')
        return 0;
    std::string_view digits = name.substr(bundleID.size() + 1);
    // Nine digits reach 999999999 at most, so the sum below cannot overflow an int. Refusing a
    // leading zero leaves each pid one spelling: "app.042" is not taken for 42.
    if (digits.size() > 9 || digits.front() == '0') return 0;
    int pid = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
        pid = pid * 10 + (c - '0');
    }
    return pid;
}

// Lists running instances; caller holds the bundle lock, so no registration is being
// created while stale files are removed.
Result<std::vector<int>> listLocked(const std::filesystem::path& folder, const std::string& bundleID) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return Result<std::vector<int>>::failure(errnoText("cannot read " + folder.string(), errno));
    std::vector<int> pids;
    while (dirent* entry = ::readdir(dir)) {
        const int pid = pidOfEntry(entry->d_name, bundleID);
        if (pid <= 0) continue;
        const auto path = folder / entry->d_name;
        // Without blocking: a FIFO in an instance file's place must not hold the caller up.
        io::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        // An entry that cannot be opened, such as a symlink, is neither listed nor removed.
        if (!fd) continue;
        // The shared probe conflicts with the exclusive lock of a live registration, so
        // EWOULDBLOCK means running. After any other error the state is unknown and the file is
        // left alone.
        if (flockRetrying(fd.get(), LOCK_SH | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) pids.push_back(pid);
            continue;
        }
        // Nobody holds it: its instance has ended without removing it.
        ::unlink(path.c_str());
    }
    ::closedir(dir);
    // readdir promises no order, and callers are told the pids ascend.
    std::sort(pids.begin(), pids.end());
    return pids;
}

} // namespace

bool InstanceRegistry::isValidBundleID(const std::string& bundleID) {
    // Without a slash the identifier cannot lead out of the registry folder once it is part of a
    // file name. The length limit leaves room for the suffix: 200 characters, a dot and nine
    // digits make 210, below the usual 255 for a name.
    if (bundleID.empty() || bundleID.size() > 200 || bundleID.front() == '.') return false;
    return std::all_of(bundleID.begin(), bundleID.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '-' || c == '_';
    });
}

Result<InstanceRegistry> InstanceRegistry::open() {
    auto folder = RuntimeDir::subfolder("quorvi/instances");
    if (!folder) return Result<InstanceRegistry>::failure(folder.error());
    return InstanceRegistry(*folder);
}

Result<InstanceRegistration> InstanceRegistry::registerInstance(const std::string& bundleID) const {
    using R = Result<InstanceRegistration>;
    if (!isValidBundleID(bundleID)) return R::failure("invalid bundle identifier: " + bundleID);
    // Held until return. Without it, another caller's listing could fall between the creation of
    // the new file and its flock, find it unlocked and remove it as stale.
    auto bundleLock = lockBundle(folder_, bundleID);
    if (!bundleLock) return R::failure(bundleLock.error());

    auto running = listLocked(folder_, bundleID);
    if (!running) return R::failure(running.error());
    const int self = ::getpid();
    std::vector<int> others;
    for (int pid : *running) {
        // flock belongs to the open file description, not to the process, so the probe in
        // listLocked also collides with a registration this same process holds.
        if (pid == self) return R::failure("this process is already registered as " + bundleID);
        others.push_back(pid);
    }

    const auto path = folder_ / (bundleID + "." + std::to_string(self));
    // Any earlier file of this name was stale and has just been removed.
    io::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return R::failure(errnoText("cannot create " + path.string(), errno));
    if (flockRetrying(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        // Saved first, because unlink may overwrite errno.
        const int err = errno;
        ::unlink(path.c_str());
        return R::failure(errnoText("cannot lock " + path.string(), err));
    }
    const std::string content = std::to_string(self) + "\n";
    if (::write(fd.get(), content.data(), content.size()) < 0) {
        // The name carries the pid; the content is informational only.
    }
    // The instance lock travels with fd into the registration and outlives this call, while the
    // bundle lock ends here.
    return InstanceRegistration(std::move(fd), path, std::move(others));
}

Result<std::vector<int>> InstanceRegistry::runningInstances(const std::string& bundleID) const {
    using R = Result<std::vector<int>>;
    if (!isValidBundleID(bundleID)) return R::failure("invalid bundle identifier: " + bundleID);
    auto bundleLock = lockBundle(folder_, bundleID);
    if (!bundleLock) return R::failure(bundleLock.error());
    return listLocked(folder_, bundleID);
}

Result<InstanceRegistry::QuitRequest> InstanceRegistry::requestQuit(const std::string& bundleID,
                                                                    const Proof& proof) const {
    auto running = runningInstances(bundleID);
    if (!running) return Failure(running.error());
    QuitRequest request;
    const int self = ::getpid();
    for (int pid : *running) {
        if (pid == self) continue;
        // The pid may have passed to another process since the listing. Opening the descriptor
        // first makes the proof and the signal concern the same process.
        auto pidfd = PidFd::open(pid);
        if (!pidfd) {
            request.refused.push_back("pid " + std::to_string(pid) + ": " + pidfd.error());
            continue;
        }
        // An empty proof function refuses every process instead of letting it through.
        if (std::string why = proof ? proof(pid, *pidfd) : "nothing proves it is ours"; !why.empty()) {
            // A reason that already starts with "pid " is kept as it is; otherwise "not ours" for
            // 42 becomes "pid 42: not ours".
            if (why.rfind("pid ", 0) != 0) why = "pid " + std::to_string(pid) + ": " + why;
            request.refused.push_back(why);
            continue;
        }
        if (const int error = pidfd->sendSignal(SIGTERM); error != 0) {
            request.refused.push_back("pid " + std::to_string(pid) + ": " + std::strerror(error));
            continue;
        }
        request.signalled.push_back(pid);
    }
    // A refusal does not fail the request: even when nothing was signalled the result is a
    // success, and an instance that ended after the listing shows up under refused.
    return request;
}

} // namespace qv::sys
