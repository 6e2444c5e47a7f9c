/*
 * Decides whether a client may feed the sink stream and logs the decision. sinkClientAllowed first
 * looks at the signing identifier that came with the client; if that is absent, empty or
 * "unknown", the decision passes to allowedBySignature, which reads the signature of the client's
 * process through the injected lookup. standard() wires in this build's own identifiers and
 * runningCodeSignature as that lookup. identityResolver works one step earlier: it supplies the
 * identifier that the first test then compares.
 */
#include "extension/QVSinkClientCheck.h"

#include "platform/codesign/BuildSigning.h"
#include "platform/codesign/GuestCode.h"

#include <cstdio>

#ifndef QUORVI_APPLICATION_IDENTIFIER
#define QUORVI_APPLICATION_IDENTIFIER "com.lantrel.QuorviMac"
#endif

namespace qv::ext {

namespace {

std::string verdict(bool allowed) {
    return allowed ? "allowed" : "refused";
}

// Folds an absent and an empty text into the same "?", so that the log line has something to print
// and the team test below has one value for "no team".
std::string nonEmptyOrMissing(const std::optional<std::string>& text) {
    return text && !text->empty() ? *text : QVSinkClientCheck::kMissing;
}

} // namespace

QVSinkClientCheck::QVSinkClientCheck(std::string applicationIdentifier, std::string teamIdentifier,
                                     SignatureLookup lookup)
    : applicationIdentifier_(std::move(applicationIdentifier)), teamIdentifier_(std::move(teamIdentifier)),
      lookup_(std::move(lookup)) {}

const QVSinkClientCheck& QVSinkClientCheck::standard() {
    // Built once, on the first call, and kept until the process exits, so callers may hold the
    // reference.
    static const QVSinkClientCheck check(QUORVI_APPLICATION_IDENTIFIER,
                                         codesign::BuildSigning::teamIdentifier(),
                                         &QVSinkClientCheck::runningCodeSignature);
    return check;
}

bool QVSinkClientCheck::sinkClientAllowed(const camera::CMIOExtensionClient& client) const {
    const auto& signingID = client.signingID();
    // A proven identifier settles the matter alone: a mismatch is refused here without a look at
    // the process signature. With identityResolver as the source, clients of other teams and
    // platform code without a team carry no identifier and fall through to the signature.
    if (signingID && *signingID != kUnknownSigningID && !signingID->empty()) {
        const bool allowed = *signingID == applicationIdentifier_;
        log_.info("sink client signingID=" + *signingID + " → " + verdict(allowed));
        return allowed;
    }
    return allowedBySignature(client.pid());
}

bool QVSinkClientCheck::allowedBySignature(int32_t pid) const {
    const std::string process = std::to_string(pid);
    // An empty std::function would throw when called, so a check built without a lookup refuses
    // instead.
    if (!lookup_) {
        log_.info("sink client pid " + process + ": code object cannot be resolved");
        return false;
    }
    const auto found = lookup_(pid);
    if (!found) {
        const LookupFailure& failure = found.error();
        // The step changes the log text and nothing else; whichever step failed, the client is
        // refused.
        switch (failure.step) {
        case LookupFailure::Step::code:
            log_.info("sink client pid " + process + ": code object cannot be resolved");
            break;
        case LookupFailure::Step::staticCode:
            log_.info("sink client pid " + process + ": static code cannot be resolved");
            break;
        case LookupFailure::Step::signingInformation:
            log_.info("sink client pid " + process + ": signing information unavailable (status " +
                      std::to_string(failure.status) + ")");
            break;
        }
        return false;
    }
    const Signature& signature = *found;
    const std::string identifier = nonEmptyOrMissing(signature.identifier);
    const std::string team = nonEmptyOrMissing(signature.teamIdentifier);
    // Identifier and team must both match, since another team can sign code under the same
    // identifier.
    const bool ownApplication = identifier == applicationIdentifier_ && team == teamIdentifier_;
    // rfind with position 0 tries the start of the string alone, so this is a prefix test:
    // "com.apple.x" passes and "my.com.apple.x" does not. A signature that names a team fails this
    // rule whatever its identifier.
    const bool platformCode = team == kMissing && identifier.rfind(kPlatformPrefix, 0) == 0;
    const bool allowed = ownApplication || platformCode;
    log_.info("sink client pid " + process + " identifier=" + identifier + " team=" + team + " → " +
              verdict(allowed));
    return allowed;
}

QVSinkClientCheck::SignatureResult QVSinkClientCheck::runningCodeSignature(int32_t pid) {
    // Zero and negative numbers name no single process, so they fail as "no such code" before any
    // lookup.
    if (pid <= 0) return sys::Failure(LookupFailure{LookupFailure::Step::code, codesign::errSecCSNoSuchCode});
    auto code = codesign::GuestCode::forProcess(pid);
    if (!code) return sys::Failure(LookupFailure{LookupFailure::Step::code, code.error().code()});
    auto information = code->signingInformation();
    if (!information)
        return sys::Failure(
            LookupFailure{LookupFailure::Step::signingInformation, information.error().code()});
    Signature signature;
    signature.identifier = information->identifier;
    // An empty team is left absent, as the Signature type promises for fields the signature lacks.
    if (!information->teamIdentifier.empty()) signature.teamIdentifier = information->teamIdentifier;
    return signature;
}

camera::ClientIdentityResolver QVSinkClientCheck::identityResolver(std::string teamIdentifier) {
    // The closure owns its copy of the team, so it can outlive the caller's string.
    return [team = std::move(teamIdentifier)](
               const camera::ClientProcess& process) -> std::optional<std::string> {
        // The pidfd goes along with the pid because a pid number can be reused after its process
        // exits, while a pidfd stays tied to the one process.
        auto code = codesign::GuestCode::forProcess(process.pid, process.pidfd);
        if (!code) return std::nullopt;
        auto information = code->signingInformation();
        if (!information || information->identifier.empty()) return std::nullopt;
        if (information->teamIdentifier != team) return std::nullopt;
        return information->identifier;
    };
}

} // namespace qv::ext
