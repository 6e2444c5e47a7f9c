#pragma once

#include "platform/codesign/Certificate.h"
#include "platform/codesign/CodeSignResult.h"
#include "platform/codesign/ResourceEntry.h"
#include "platform/codesign/SigningKey.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qv::codesign {

// A bundle's signature, the content of Contents/_CodeSignature/CodeResources: an XML
// property list, a dictionary of exactly these keys:
//
//   FormatVersion   integer 1
//   Identifier      string, the signing identifier (BundleLayout::isValidIdentifier)
//   TeamIdentifier  string, equal to the certificate's
//   MainExecutable  string, "Contents/MacOS/<name>", a sealed regular file
//   Files           dictionary: relative path → {SHA256: data (32 bytes)} for a regular file,
//                   or {Symlink: string (the link's target)} for a symbolic link; every item of
//                   the bundle but this file, nested bundles' items (their own signatures
//                   included) too
//   NestedCode      array of strings: relative paths of the nested code bundles, ascending
//   Certificate     dictionary (see Certificate)
//   Signature       data (64 bytes): the Ed25519 signature, by the certificate's developer key,
//                   of the canonical form below
//
// Canonical form (CanonicalEncoder: text(x) and bytes(x) are a 32-bit big-endian length then
// the bytes; count(n) a 32-bit big-endian number; tag(c) one byte):
//
//   "quorvi-codesign/1" NUL
//   ‖ text(Identifier) ‖ text(TeamIdentifier) ‖ text(MainExecutable)
//   ‖ text(Certificate.TeamIdentifier) ‖ bytes(Certificate.DeveloperPublicKey)
//   ‖ bytes(Certificate.AnchorSignature)
//   ‖ count(number of NestedCode paths) ‖ text(path) for each, ascending byte order
//   ‖ count(number of Files) ‖ for each file in ascending byte order of its path:
//         text(path) ‖ tag('F') ‖ bytes(SHA-256)      for a regular file
//         text(path) ‖ tag('L') ‖ text(target)        for a symbolic link
//
// Texts are UTF-8; paths are relative, separated by '/', with no empty, "." or ".."
// component (BundleLayout::isSealablePath).
class CodeSignature {
public:
    using Signature = std::array<uint8_t, PublicKey::kSignatureSize>;

    CodeSignature(std::string identifier, std::string mainExecutable, ResourceMap files,
                  std::vector<std::string> nestedCode, Certificate certificate);

    const std::string& identifier() const { return identifier_; }
    const std::string& teamIdentifier() const { return certificate_.teamIdentifier(); }
    const std::string& mainExecutable() const { return mainExecutable_; }
    const ResourceMap& files() const { return files_; }
    const std::vector<std::string>& nestedCode() const { return nestedCode_; }
    const Certificate& certificate() const { return certificate_; }
    const Signature& signature() const { return signature_; }

    // The canonical form above.
    std::vector<uint8_t> signedBytes() const;
    // Signs with the developer key; the key must be the certificate's.
    void sign(const SigningKey& developerKey);
    // Whether the signature is the certificate's developer key's signature of signedBytes().
    bool signatureVerifies() const;

    sys::Result<std::string> toXml() const;
    // errSecCSSignatureFailed (with the reason as detail) for anything but a well-formed
    // signature file as described above; its signature is not checked here.
    static CodeSignResult<CodeSignature> fromXml(std::span<const uint8_t> bytes);

private:
    std::string identifier_;
    std::string mainExecutable_;
    ResourceMap files_;
    std::vector<std::string> nestedCode_;
    Certificate certificate_;
    Signature signature_{};
};

} // namespace qv::codesign
