#pragma once

#include "platform/codesign/CodeSignFlags.h"
#include "platform/codesign/CodeSignResult.h"
#include "platform/codesign/Requirement.h"
#include "platform/codesign/Sha256.h"
#include "platform/codesign/SigningInformation.h"
#include "platform/codesign/StaticCode.h"
#include "platform/codesign/TrustSettings.h"

#include <filesystem>
#include <functional>
#include <string>
#include <sys/types.h>

namespace qv::codesign {

// The code a running process executes (the platform's SecCode for a guest named by pid).
//
// A process's code is the bundle that holds its executable: /proc/<pid>/exe must be
// .../<Name>.<app|appex|systemextension|xpc|...>/Contents/MacOS/<file>. What the process
// runs is hashed from /proc/<pid>/exe itself (the running file, not whatever is now at its
// path), so a process that runs another program than its bundle's signed main executable
// is refused even if the bundle on disk is a perfect copy of a signed one.
//
// Creation reads the process at once; the checks afterwards read the bundle on disk.
// Synchronous; any thread.
class GuestCode {
public:
    // SecCodeCopyGuestWithAttributes with {pid}. `pidfd` (borrowed, e.g. from SO_PEERPIDFD)
    // must refer to process `pid`; the process must still be alive after its executable
    // has been opened, so a pid reused by another process in between is never mistaken for
    // the one the pidfd names. errSecCSNoSuchCode when the process is gone or cannot be
    // read (another user's process), errSecCSUnsigned when its executable is not in a
    // bundle, errSecCSGuestInvalid when its executable file was deleted or replaced.
    static CodeSignResult<GuestCode> forProcess(pid_t pid, int pidfd);
    // The same, with the caller's own check that `pid` still names the process it means
    // (called once the executable has been opened; false refuses).
    static CodeSignResult<GuestCode> forProcess(pid_t pid, const std::function<bool()>& stillSameProcess);
    // The same with a pidfd opened here: a pid reused before this call cannot be detected.
    static CodeSignResult<GuestCode> forProcess(pid_t pid);

    pid_t pid() const { return pid_; }
    // Where the running executable is (as the kernel reports it).
    const std::filesystem::path& executablePath() const { return executablePath_; }
    const std::filesystem::path& bundlePath() const { return code_.path(); }

    // SecCodeCopyStaticCode: the bundle, bound to the running executable's content (see
    // StaticCode::checkValidity).
    const StaticCode& staticCode() const { return code_; }

    // SecCodeCheckValidity: staticCode().checkValidity with these arguments.
    CodeSignStatus checkValidity(SecCSFlags flags, const Requirement* requirement = nullptr,
                                 const TrustSettings& trust = TrustSettings::build()) const {
        return code_.checkValidity(flags, requirement, trust);
    }
    // staticCode().signingInformation: what the process's code proves about itself.
    CodeSignResult<SigningInformation>
    signingInformation(const TrustSettings& trust = TrustSettings::build()) const {
        return code_.signingInformation(trust);
    }

private:
    GuestCode(pid_t pid, std::filesystem::path executable, StaticCode code)
        : pid_(pid), executablePath_(std::move(executable)), code_(std::move(code)) {}

    pid_t pid_;
    std::filesystem::path executablePath_;
    StaticCode code_;
};

} // namespace qv::codesign
