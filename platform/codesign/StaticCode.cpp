/*
 * Answers questions about a bundle by opening its folder and reading it again on each call; only
 * the path and, for a running process, its executable are remembered. checkValidity and
 * signingInformation both go through validatedSignature, then add a requirement or an anchor check
 * to its result. designatedRequirement goes through readSignature instead, so obtaining a
 * requirement does not show that the bundle is valid.
 */
#include "platform/codesign/StaticCode.h"

#include "platform/codesign/BundleDirectory.h"
#include "platform/codesign/BundleValidator.h"

namespace qv::codesign {

CodeSignResult<StaticCode> StaticCode::atPath(const std::filesystem::path& bundle) {
    auto root = BundleDirectory::open(bundle);
    if (!root) return sys::Failure(root.error());
    return StaticCode(bundle);
}

CodeSignResult<CodeSignature> StaticCode::validatedSignature(SecCSFlags flags) const {
    auto root = BundleDirectory::open(path_);
    if (!root) return sys::Failure(root.error());
    // Of the flags, only the nested-code bit has an effect here.
    auto signature = BundleValidator::validate(*root, (flags & kSecCSCheckNestedCode) != 0);
    if (!signature || !running_) return signature;

    const auto main = signature->files().find(signature->mainExecutable());
    if (running_->relativePath != signature->mainExecutable())
        return sys::Failure(CodeSignStatus(errSecCSGuestInvalid, {},
                                           {"the process runs " + running_->relativePath +
                                            ", not the main executable " + signature->mainExecutable()}));
    // The end test has to come first, since main points at no entry when the main executable is
    // not among the sealed files. Comparing digests also refuses a process whose executable was
    // replaced on disk after it started, even by a validly signed one.
    if (main == signature->files().end() || main->second.digest != running_->digest)
        return sys::Failure(CodeSignStatus(
            errSecCSGuestInvalid, {},
            {"the running executable differs from the signed " + signature->mainExecutable()}));
    return signature;
}

// Trust is used only through the requirement: with a null one, the certificate's issuer is not
// compared with the given anchors.
CodeSignStatus StaticCode::checkValidity(SecCSFlags flags, const Requirement* requirement,
                                         const TrustSettings& trust) const {
    auto signature = validatedSignature(flags);
    if (!signature) return signature.error();
    if (requirement) return requirement->evaluate(*signature, trust);
    return {};
}

CodeSignResult<SigningInformation> StaticCode::signingInformation(const TrustSettings& trust) const {
    auto signature = validatedSignature(kSecCSCheckNestedCode);
    if (!signature) return sys::Failure(signature.error());
    if (!trust.trusts(signature->certificate()))
        return sys::Failure(CodeSignStatus(errSecCSReqFailed, {},
                                           {"the signing certificate is not issued by a trusted anchor"}));
    return SigningInformation{signature->identifier(), signature->teamIdentifier(), path_,
                              signature->mainExecutable()};
}

CodeSignResult<Requirement> StaticCode::designatedRequirement() const {
    auto signature = readSignature();
    if (!signature) return sys::Failure(signature.error());
    return Requirement::designatedFor(*signature);
}

CodeSignResult<CodeSignature> StaticCode::readSignature() const {
    auto root = BundleDirectory::open(path_);
    if (!root) return sys::Failure(root.error());
    return BundleValidator::readSignature(*root);
}

} // namespace qv::codesign
