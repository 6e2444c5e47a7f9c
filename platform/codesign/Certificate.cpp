/*
 * Issues, checks and serializes developer certificates. issue and isIssuedBy both go through
 * signedBytes, so signing and verifying cover the same encoding of team and key. fromPlist checks
 * only the form of a certificate; its origin is established by calling isIssuedBy with an anchor
 * key.
 */
#include "platform/codesign/Certificate.h"

#include "platform/codesign/CanonicalEncoder.h"

#include <algorithm>

namespace qv::codesign {

namespace {

constexpr const char* kTeamKey = "TeamIdentifier";
constexpr const char* kDeveloperKey = "DeveloperPublicKey";
constexpr const char* kSignatureKey = "AnchorSignature";

} // namespace

Certificate::Certificate(std::string teamIdentifier, PublicKey developerKey, AnchorSignature anchorSignature)
    : teamIdentifier_(std::move(teamIdentifier)), developerKey_(developerKey),
      anchorSignature_(anchorSignature) {}

CodeSignResult<Certificate> Certificate::issue(const SigningKey& anchor, std::string teamIdentifier,
                                               const PublicKey& developerKey) {
    if (!isValidTeamIdentifier(teamIdentifier))
        return sys::Failure(
            CodeSignStatus(errSecCSInvalidTeamIdentifier, {}, {"team identifier: " + teamIdentifier}));
    // Built with a zeroed signature first, because signedBytes is a member that needs the team and
    // key in place. It leaves the signature out, so the placeholder does not affect what is
    // signed.
    Certificate certificate(std::move(teamIdentifier), developerKey, {});
    certificate.anchorSignature_ = anchor.sign(certificate.signedBytes());
    return certificate;
}

bool Certificate::isValidTeamIdentifier(std::string_view team) {
    if (team.size() != 10) return false;
    return std::all_of(team.begin(), team.end(),
                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

std::vector<uint8_t> Certificate::signedBytes() const {
    // For a valid team this gives 80 bytes: 29 of label and a NUL, 4 + 10 for the team, 4 + 32 for
    // the key. Any change here invalidates the certificates already issued.
    CanonicalEncoder encoder("quorvi-codesign-certificate/1");
    encoder.text(teamIdentifier_).bytes(developerKey_.bytes());
    return encoder.result();
}

bool Certificate::isIssuedBy(const PublicKey& anchor) const {
    // The team is checked again because neither the constructor nor fromPlist does so.
    return isValidTeamIdentifier(teamIdentifier_) && anchor.verifies(signedBytes(), anchorSignature_);
}

plist::PlistValue Certificate::toPlist() const {
    plist::Dictionary dict;
    dict.emplace(kTeamKey, plist::PlistValue(teamIdentifier_));
    dict.emplace(kDeveloperKey,
                 plist::PlistValue(plist::Data(developerKey_.bytes().begin(), developerKey_.bytes().end())));
    dict.emplace(kSignatureKey,
                 plist::PlistValue(plist::Data(anchorSignature_.begin(), anchorSignature_.end())));
    return plist::PlistValue(std::move(dict));
}

std::optional<Certificate> Certificate::fromPlist(const plist::PlistValue& value) {
    const auto* dict = value.dictionary();
    // Three entries in all, together with the three lookups below, rule out extra keys.
    if (!dict || dict->size() != 3) return std::nullopt;
    const auto* team = plist::find(*dict, kTeamKey);
    const auto* key = plist::find(*dict, kDeveloperKey);
    const auto* signature = plist::find(*dict, kSignatureKey);
    if (!team || !team->string() || !key || !key->data() || !signature || !signature->data())
        return std::nullopt;
    auto developerKey = PublicKey::fromBytes(*key->data());
    // The size must be checked before the copy below, which writes into a fixed array of
    // kSignatureSize bytes.
    if (!developerKey || signature->data()->size() != PublicKey::kSignatureSize) return std::nullopt;
    AnchorSignature anchorSignature{};
    std::copy(signature->data()->begin(), signature->data()->end(), anchorSignature.begin());
    return Certificate(*team->string(), *developerKey, anchorSignature);
}

} // namespace qv::codesign
