#pragma once

#include "platform/codesign/Certificate.h"
#include "platform/codesign/CodeSignResult.h"
#include "platform/codesign/SigningKey.h"

#include <filesystem>

namespace qv::codesign {

// What signs a bundle: the developer's signing key and the certificate an anchor issued for
// its public key.
//
// Identity file: an XML property list, mode 0600, a dictionary of exactly
//   DeveloperKeySeed (data, the 32-byte seed of the developer's Ed25519 key) and
//   Certificate (dictionary, see Certificate).
class SigningIdentity {
public:
    // Fails when the certificate is not for this key.
    static CodeSignResult<SigningIdentity> make(SigningKey developerKey, Certificate certificate);
    // A new developer key with a certificate for `teamIdentifier` issued by `anchor`.
    static CodeSignResult<SigningIdentity> issue(const SigningKey& anchor, const std::string& teamIdentifier);

    static CodeSignResult<SigningIdentity> load(const std::filesystem::path& path);
    // Creates or replaces the identity file.
    CodeSignStatus save(const std::filesystem::path& path) const;

    const SigningKey& key() const { return key_; }
    const Certificate& certificate() const { return certificate_; }

private:
    SigningIdentity(SigningKey key, Certificate certificate);

    SigningKey key_;
    Certificate certificate_;
};

} // namespace qv::codesign
