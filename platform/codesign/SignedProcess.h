#pragma once

#include "platform/codesign/BuildSigning.h"
#include "platform/codesign/TrustSettings.h"
#include "platform/sys/PidFd.h"
#include "platform/sys/Result.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace qv::codesign {

// Proof that a process runs one of this system's signed programs before it is signalled: a
// pid read from a file (an instance registration, a pid file) may name any process of the
// user. The process is pinned by a pidfd first; then its running executable
// (/proc/<pid>/exe, see GuestCode) must be the main executable of a bundle whose signature
// holds under strict validation, nested code included, and satisfies "anchor, identifier
// <one of the expected>, team" (the build's anchor and team unless told others); and the pidfd must still
// name a live process after the check, so that the pid was not reused meanwhile. A signal then goes through
// the pidfd. Synchronous (hashes the bundle); any thread.
class SignedProcess {
public:
    // The pinned process, or why it is not one of ours ("pid 4711: /usr/bin/sleep: not in a
    // bundle", "pid 4711: identifier org.example.Other is not com.lantrel.QuorviMac").
    static sys::Result<sys::PidFd> open(pid_t pid, const std::vector<std::string>& identifiers,
                                        const TrustSettings& trust = TrustSettings::build(),
                                        const std::string& team = BuildSigning::teamIdentifier());
    // The same check for a process already pinned by `pidfd`; empty text when it passes.
    static std::string refusal(pid_t pid, const sys::PidFd& pidfd,
                               const std::vector<std::string>& identifiers,
                               const TrustSettings& trust = TrustSettings::build(),
                               const std::string& team = BuildSigning::teamIdentifier());
};

} // namespace qv::codesign
