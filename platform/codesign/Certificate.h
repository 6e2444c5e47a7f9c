#pragma once

#include "platform/codesign/CodeSignResult.h"
#include "platform/codesign/PublicKey.h"
#include "platform/codesign/SigningKey.h"
#include "platform/plist/PlistValue.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::codesign {

// A developer certificate: a team identifier and the developer's Ed25519 public key, signed
// by an anchor key. The anchor signs
//
//   "quorvi-codesign-certificate/1" NUL ‖ text(team identifier) ‖ bytes(developer key)
//
// in the encoding of CanonicalEncoder (each item as a 32-bit big-endian length and its
// bytes). As a property list it is a dictionary of exactly these keys:
//   TeamIdentifier (string), DeveloperPublicKey (data, 32 bytes),
//   AnchorSignature (data, 64 bytes).
class Certificate {
public:
    using AnchorSignature = std::array<uint8_t, PublicKey::kSignatureSize>;

    Certificate(std::string teamIdentifier, PublicKey developerKey, AnchorSignature anchorSignature);

    // Issues a certificate; fails with errSecCSInvalidTeamIdentifier for a malformed team.
    static CodeSignResult<Certificate> issue(const SigningKey& anchor, std::string teamIdentifier,
                                             const PublicKey& developerKey);

    // Ten characters, each an upper-case letter A-Z or a digit.
    static bool isValidTeamIdentifier(std::string_view team);

    const std::string& teamIdentifier() const { return teamIdentifier_; }
    const PublicKey& developerKey() const { return developerKey_; }
    const AnchorSignature& anchorSignature() const { return anchorSignature_; }

    // The bytes the anchor signs.
    std::vector<uint8_t> signedBytes() const;
    // Whether this anchor key issued the certificate.
    bool isIssuedBy(const PublicKey& anchor) const;

    plist::PlistValue toPlist() const;
    // Empty for anything but a dictionary of exactly the keys above with well-formed values.
    static std::optional<Certificate> fromPlist(const plist::PlistValue& value);

    bool operator==(const Certificate&) const = default;

private:
    std::string teamIdentifier_;
    PublicKey developerKey_;
    AnchorSignature anchorSignature_;
};

} // namespace qv::codesign
