/*
 * Pairs a developer's signing key with the certificate issued for it, and stores the pair as a
 * property list of two entries. New identities from issue() and stored ones from load() both pass
 * through make(), which refuses a key and certificate that do not belong together. The text
 * buffers that carry the private seed on its way to or from disk are overwritten after use.
 */
#include "platform/codesign/SigningIdentity.h"

#include "platform/codesign/Hex.h"
#include "platform/codesign/SecureFile.h"
#include "platform/plist/PlistXml.h"

#include <sodium.h>

namespace qv::codesign {

namespace {

constexpr size_t kMaxIdentityBytes = 64 * 1024;
constexpr const char* kSeedKey = "DeveloperKeySeed";
constexpr const char* kCertificateKey = "Certificate";

CodeSignStatus notAnIdentity(const std::filesystem::path& path) {
    return CodeSignStatus(errSecParam, "not a signing identity file: " + path.string());
}

} // namespace

SigningIdentity::SigningIdentity(SigningKey key, Certificate certificate)
    : key_(std::move(key)), certificate_(std::move(certificate)) {}

CodeSignResult<SigningIdentity> SigningIdentity::make(SigningKey developerKey, Certificate certificate) {
    // Without this check, signatures made with the key would not verify against the developer key
    // the certificate names.
    if (!(developerKey.publicKey() == certificate.developerKey()))
        return sys::Failure(CodeSignStatus(errSecParam, "the certificate is not for this signing key"));
    return SigningIdentity(std::move(developerKey), std::move(certificate));
}

CodeSignResult<SigningIdentity> SigningIdentity::issue(const SigningKey& anchor,
                                                       const std::string& teamIdentifier) {
    auto developerKey = SigningKey::generate();
    // The certificate needs the public key, so it is issued before the key is moved into make().
    auto certificate = Certificate::issue(anchor, teamIdentifier, developerKey.publicKey());
    if (!certificate) return sys::Failure(certificate.error());
    return make(std::move(developerKey), std::move(*certificate));
}

CodeSignResult<SigningIdentity> SigningIdentity::load(const std::filesystem::path& path) {
    auto text = SecureFile::read(path, kMaxIdentityBytes);
    if (!text) return sys::Failure(text.error());
    auto parsed = plist::PlistXml::parse(*text);
    // The text contains the private seed, so it is wiped right after parsing, before the checks
    // below can return.
    sodium_memzero(text->data(), text->size());
    // Exactly two entries are allowed; as both keys are looked up next, a file with an extra or
    // missing entry is refused.
    if (!parsed || !parsed->dictionary() || parsed->dictionary()->size() != 2)
        return sys::Failure(notAnIdentity(path));
    const auto* seed = plist::find(*parsed->dictionary(), kSeedKey);
    const auto* certificateValue = plist::find(*parsed->dictionary(), kCertificateKey);
    if (!seed || !seed->data() || !certificateValue) return sys::Failure(notAnIdentity(path));
    auto key = SigningKey::fromSeed(*seed->data());
    auto certificate = Certificate::fromPlist(*certificateValue);
    // Entries of the right type can still hold unusable contents; that gives the same error as a
    // wrong layout.
    if (!key || !certificate) return sys::Failure(notAnIdentity(path));
    return make(std::move(*key), std::move(*certificate));
}

CodeSignStatus SigningIdentity::save(const std::filesystem::path& path) const {
    auto seed = Hex::decode(key_.seedHex());
    plist::Dictionary dict;
    dict.emplace(kSeedKey, plist::PlistValue(plist::Data(seed->begin(), seed->end())));
    dict.emplace(kCertificateKey, certificate_.toPlist());
    // Must stay after the dictionary entry is built from these bytes, or zeros would be saved as
    // the seed.
    sodium_memzero(seed->data(), seed->size());
    auto xml = plist::PlistXml::write(plist::PlistValue(std::move(dict)));
    if (!xml) return CodeSignStatus(errSecCSInternalError, "cannot encode the identity");
    // Mode 0600 lets only the owner read the private seed. An identity already at the path is
    // replaced.
    auto status = SecureFile::replace(path, *xml, 0600);
    // The status is kept in a variable so that the encoded seed is wiped whether or not the write
    // succeeded.
    sodium_memzero(xml->data(), xml->size());
    return status;
}

} // namespace qv::codesign
