#pragma once

#include "platform/codesign/CodeSignFlags.h"
#include "platform/codesign/CodeSignResult.h"
#include "platform/codesign/CodeSignature.h"
#include "platform/codesign/Requirement.h"
#include "platform/codesign/Sha256.h"
#include "platform/codesign/SigningInformation.h"
#include "platform/codesign/TrustSettings.h"

#include <filesystem>
#include <optional>
#include <string>

namespace qv::codesign {

// A bundle on disk as code (the platform's SecStaticCode). It holds only the path: every
// check reads the bundle afresh. Calls are synchronous, keep no state and may run on any
// thread.
//
// Validity (checkValidity, BundleValidator::validate): the signature verifies, every sealed
// file and link is unchanged and nothing unsealed was added (the bundle's own signature
// file aside), links stay inside the bundle, and nested code is what was signed. These
// resource checks are always strict; kSecCSCheckNestedCode also validates every nested
// bundle's own signature.
class StaticCode {
public:
    // SecStaticCodeCreateWithPath: errSecCSStaticCodeNotFound when there is no folder at
    // `bundle`.
    static CodeSignResult<StaticCode> atPath(const std::filesystem::path& bundle);

    const std::filesystem::path& path() const { return path_; }

    // SecStaticCodeCheckValidityWithErrors: success, or the first failure with its status
    // and detail lines; with a requirement, errSecCSReqFailed when the valid code does not
    // satisfy it. For code taken from a running process (GuestCode::staticCode), the
    // process's executable must also be the bundle's signed main executable, byte for byte
    // (errSecCSGuestInvalid otherwise).
    CodeSignStatus checkValidity(SecCSFlags flags, const Requirement* requirement = nullptr,
                                 const TrustSettings& trust = TrustSettings::build()) const;
    CodeSignStatus checkValidity(SecCSFlags flags, const Requirement& requirement,
                                 const TrustSettings& trust = TrustSettings::build()) const {
        return checkValidity(flags, &requirement, trust);
    }

    // SecCodeCopySigningInformation: identifier and team of valid code (checked with
    // kSecCSCheckNestedCode) whose certificate a trusted anchor
    // issued. Anything else (unsigned, modified, or signed under an untrusted anchor, which
    // proves nothing about who signed) is a failure status: such code has no identity.
    CodeSignResult<SigningInformation>
    signingInformation(const TrustSettings& trust = TrustSettings::build()) const;

    // The signature of valid code (the checks of checkValidity without a requirement), for
    // evaluating several requirements against one validation.
    CodeSignResult<CodeSignature> validatedSignature(SecCSFlags flags) const;

    // The designated requirement: anchor, the signature's identifier and team.
    CodeSignResult<Requirement> designatedRequirement() const;

    // The signature as written, unchecked (for display only).
    CodeSignResult<CodeSignature> readSignature() const;

private:
    friend class GuestCode;
    struct RunningExecutable {
        std::string relativePath;
        Sha256::Digest digest;
    };
    explicit StaticCode(std::filesystem::path path) : path_(std::move(path)) {}

    std::filesystem::path path_;
    std::optional<RunningExecutable> running_;
};

} // namespace qv::codesign
