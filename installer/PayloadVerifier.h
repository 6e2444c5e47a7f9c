#pragma once

#include "installer/PayloadError.h"
#include "platform/sys/Result.h"

#include <filesystem>
#include <optional>
#include <string>

namespace qv::installer {

// Checks that a bundle is Quorvi.app as the developer signed it: the bundle signature holds
// under strict validation of every file and every nested bundle, and satisfies the
// requirement "anchor, identifier com.lantrel.QuorviMac, the build's team". Synchronous; any
// thread.
class PayloadVerifier {
public:
    static constexpr const char* kIdentifier = "com.lantrel.QuorviMac";

    // The requirement checked, in its text form: anchor apple generic and identifier
    // "com.lantrel.QuorviMac" and certificate leaf[subject.OU] = "<team>"
    static std::string requirementText();

    // Success when the bundle passes; otherwise an untrusted error:
    // "no code object for <path> (<status>)", or "<bundle name>: <what failed> (<status>)".
    static sys::Result<void, PayloadError> verify(const std::filesystem::path& app);
};

} // namespace qv::installer
