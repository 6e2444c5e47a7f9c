#pragma once

#include "platform/sys/InstanceRegistration.h"
#include "platform/sys/PidFd.h"
#include "platform/sys/Result.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace qv::sys {

// Which instances of an application (by bundle identifier) are running, with their process
// identifiers. Each running instance holds an flock on its file "<bundleID>.<pid>" in the
// registry folder ($runtime/quorvi/instances); an instance is running exactly while its
// lock is held, so a crashed instance drops out by itself.
//
// Two instances starting at once: registering and listing both run under an exclusive
// flock on "<bundleID>.lock" in the same folder, so registrations are totally ordered. The
// first to register finds no one else; every later one finds all earlier ones still
// running. Of two simultaneous starts exactly one sees an empty othersAtRegistration(),
// which is what a single-instance rule needs.
//
// Files are opened close-on-exec, so a spawned program never inherits a registration.
// All methods may be called from any thread.
class InstanceRegistry {
public:
    // The registry in the per-user runtime folder (created 0700 when missing).
    static Result<InstanceRegistry> open();
    // A registry in the given folder, which must exist.
    explicit InstanceRegistry(std::filesystem::path folder) : folder_(std::move(folder)) {}

    const std::filesystem::path& folder() const { return folder_; }

    // Registers the calling process. Fails when the bundle identifier is not a plain name
    // ([A-Za-z0-9._-], not starting with a dot) or this process already holds a
    // registration for it.
    Result<InstanceRegistration> registerInstance(const std::string& bundleID) const;

    // Process identifiers of the running instances, ascending (the caller's own included when
    // it is registered). Files left by instances that died are removed on the way.
    Result<std::vector<int>> runningInstances(const std::string& bundleID) const;

    // Whether the process that holds a registration may be signalled, asked with the process
    // pinned by `pidfd`: empty text when it may, else why not. A registration file can be
    // locked by any process of the user, so the name alone proves nothing.
    using Proof = std::function<std::string(int pid, const PidFd& pidfd)>;
    struct QuitRequest {
        std::vector<int> signalled;     // asked to quit (SIGTERM through their pidfd)
        std::vector<std::string> refused; // "pid N: why", one per instance left alone
    };
    // Asks every running instance except the calling process that passes `proof` to quit.
    Result<QuitRequest> requestQuit(const std::string& bundleID, const Proof& proof) const;

    static bool isValidBundleID(const std::string& bundleID);

private:
    std::filesystem::path folder_;
};

} // namespace qv::sys
