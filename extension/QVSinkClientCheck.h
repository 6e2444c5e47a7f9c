#pragma once

#include "platform/camera/CMIOExtensionClient.h"
#include "platform/camera/ClientIdentityResolver.h"
#include "platform/log/Logger.h"
#include "platform/sys/Result.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qv::ext {

// Who may feed a camera's sink stream: the menu-bar application of this system, recognised by
// the signing identifier the camera service proved for the client or, when it proved none,
// by the identifier and team in the code signature of the client's process; and code of the
// platform vendor ("com.apple." without a team). Everybody else is refused.
//
// Synchronous and stateless between calls; runs on the provider's client queue.
class QVSinkClientCheck {
public:
    // What a code signature names. Absent fields are those the signature lacks.
    struct Signature {
        std::optional<std::string> identifier;
        std::optional<std::string> teamIdentifier;
    };
    // The step at which a process's signature could not be read, with its status.
    struct LookupFailure {
        enum class Step { code, staticCode, signingInformation };
        Step step = Step::code;
        int32_t status = 0;
    };
    // A process's signature, or the step at which it could not be read.
    using SignatureResult = sys::Result<Signature, LookupFailure>;
    using SignatureLookup = std::function<SignatureResult(int32_t pid)>;

    static inline const std::string kPlatformPrefix = "com.apple.";
    static inline const std::string kUnknownSigningID = "unknown";
    static inline const std::string kMissing = "?";

    // The check with this application identifier and team, reading signatures with `lookup`.
    QVSinkClientCheck(std::string applicationIdentifier, std::string teamIdentifier, SignatureLookup lookup);
    // The check of this build: its application identifier and team, and the signature of
    // the client's running code.
    static const QVSinkClientCheck& standard();

    // True to let the client start the sink. Logs the decision.
    bool sinkClientAllowed(const camera::CMIOExtensionClient& client) const;

    // The signature of the code process `pid` runs (bundle signatures by a trusted anchor).
    static SignatureResult runningCodeSignature(int32_t pid);

    // How the extension's camera service names its clients: the identifier of the client's
    // running code when its signature is valid and by `teamIdentifier`; nothing otherwise (a
    // client signed by another team is then judged on its signature, and refused).
    static camera::ClientIdentityResolver identityResolver(std::string teamIdentifier);

    const std::string& applicationIdentifier() const { return applicationIdentifier_; }
    const std::string& teamIdentifier() const { return teamIdentifier_; }

private:
    bool allowedBySignature(int32_t pid) const;

    std::string applicationIdentifier_;
    std::string teamIdentifier_;
    SignatureLookup lookup_;
    log::Logger log_{"com.lantrel.QuorviMac.Extension", "extension"};
};

} // namespace qv::ext
