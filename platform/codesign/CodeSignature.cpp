/*
 * Holds a bundle's seal in memory and converts it to and from its property list. When signing, the
 * object is constructed, sign() stores a signature over signedBytes(), and toXml() writes it out.
 * When checking, fromXml() rebuilds the object after strict checks of its form, and
 * signatureVerifies() then recomputes the same bytes from the fields. Parsing proves neither the
 * signature nor trust in the certificate; those are separate steps for the caller.
 */
#include "platform/codesign/CodeSignature.h"

#include "platform/codesign/BundleLayout.h"
#include "platform/codesign/CanonicalEncoder.h"
#include "platform/plist/PlistXml.h"

#include <algorithm>

namespace qv::codesign {

namespace {

// The signed bytes carry a version only in their label "quorvi-codesign/1", not this number.
constexpr int64_t kFormatVersion = 1;
constexpr const char* kFormatKey = "FormatVersion";
constexpr const char* kIdentifierKey = "Identifier";
constexpr const char* kTeamKey = "TeamIdentifier";
constexpr const char* kMainKey = "MainExecutable";
constexpr const char* kFilesKey = "Files";
constexpr const char* kNestedKey = "NestedCode";
constexpr const char* kCertificateKey = "Certificate";
constexpr const char* kSignatureKey = "Signature";
constexpr const char* kDigestKey = "SHA256";
constexpr const char* kSymlinkKey = "Symlink";

// For faults of form: the status keeps its standard message, and the reason goes into a detail
// line.
CodeSignStatus malformed(const std::string& why) {
    return CodeSignStatus(errSecCSSignatureFailed, {}, {"malformed signature: " + why});
}

// Accepts only a direct child of the executable folder. The prefix is 15 characters, so the search
// for a further slash starts at the name: "Contents/MacOS/App" passes, "Contents/MacOS/sub/App"
// does not.
bool isMainExecutablePath(const std::string& path) {
    const std::string prefix = std::string(BundleLayout::kExecutableFolder) + "/";
    return path.starts_with(prefix) && path.find('/', prefix.size()) == std::string::npos &&
           BundleLayout::isSealablePath(path);
}

std::optional<ResourceEntry> entryFromPlist(const plist::PlistValue& value) {
    const auto* dict = value.dictionary();
    // Exactly one key, so an entry cannot claim to be both a file and a link.
    if (!dict || dict->size() != 1) return std::nullopt;
    if (const auto* digest = plist::find(*dict, kDigestKey)) {
        // Checked before the copy below, which would otherwise overrun or only partly fill the
        // fixed-size digest.
        if (!digest->data() || digest->data()->size() != Sha256::Digest().size()) return std::nullopt;
        Sha256::Digest d{};
        std::copy(digest->data()->begin(), digest->data()->end(), d.begin());
        return ResourceEntry::file(d);
    }
    if (const auto* target = plist::find(*dict, kSymlinkKey)) {
        if (!target->string() || target->string()->empty()) return std::nullopt;
        return ResourceEntry::symlink(*target->string());
    }
    return std::nullopt;
}

} // namespace

CodeSignature::CodeSignature(std::string identifier, std::string mainExecutable, ResourceMap files,
                             std::vector<std::string> nestedCode, Certificate certificate)
    : identifier_(std::move(identifier)), mainExecutable_(std::move(mainExecutable)),
      files_(std::move(files)), nestedCode_(std::move(nestedCode)), certificate_(std::move(certificate)) {
    // The order is part of the signed bytes, so sorting makes the signature independent of the
    // order in which the caller found the bundles.
    std::sort(nestedCode_.begin(), nestedCode_.end());
}

// Signer and verifier must get identical bytes, so any change to the order or the items here
// invalidates existing signatures. The counts mark where each list ends, and the tags 'F' and 'L'
// keep a digest from being read as a link target. The signature itself is left out, as it cannot
// cover itself.
std::vector<uint8_t> CodeSignature::signedBytes() const {
    CanonicalEncoder encoder("quorvi-codesign/1");
    encoder.text(identifier_).text(certificate_.teamIdentifier()).text(mainExecutable_);
    encoder.text(certificate_.teamIdentifier())
        .bytes(certificate_.developerKey().bytes())
        .bytes(certificate_.anchorSignature());
    encoder.count(static_cast<uint32_t>(nestedCode_.size()));
    for (const auto& path : nestedCode_)
        encoder.text(path);
    encoder.count(static_cast<uint32_t>(files_.size()));
    for (const auto& [path, entry] : files_) {
        encoder.text(path);
        if (entry.kind == ResourceEntry::Kind::file)
            encoder.tag('F').bytes(entry.digest);
        else
            encoder.tag('L').text(entry.target);
    }
    return encoder.result();
}

// Needs the private half of the certificate's developer key, or signatureVerifies() will fail.
// Call it before toXml(), which writes whatever signature is held.
void CodeSignature::sign(const SigningKey& developerKey) {
    signature_ = developerKey.sign(signedBytes());
}

// Shows only that the holder of the certificate's own key signed these contents; whether an anchor
// issued that certificate is not asked here.
bool CodeSignature::signatureVerifies() const {
    return certificate_.developerKey().verifies(signedBytes(), signature_);
}

sys::Result<std::string> CodeSignature::toXml() const {
    plist::Dictionary files;
    for (const auto& [path, entry] : files_) {
        plist::Dictionary item;
        if (entry.kind == ResourceEntry::Kind::file)
            item.emplace(kDigestKey,
                         plist::PlistValue(plist::Data(entry.digest.begin(), entry.digest.end())));
        else
            item.emplace(kSymlinkKey, plist::PlistValue(entry.target));
        files.emplace(path, plist::PlistValue(std::move(item)));
    }
    plist::Array nested;
    for (const auto& path : nestedCode_)
        nested.emplace_back(path);

    plist::Dictionary root;
    root.emplace(kFormatKey, plist::PlistValue(kFormatVersion));
    root.emplace(kIdentifierKey, plist::PlistValue(identifier_));
    // Taken from the certificate, so the equality that fromXml() demands holds for what is written
    // here.
    root.emplace(kTeamKey, plist::PlistValue(certificate_.teamIdentifier()));
    root.emplace(kMainKey, plist::PlistValue(mainExecutable_));
    root.emplace(kFilesKey, plist::PlistValue(std::move(files)));
    root.emplace(kNestedKey, plist::PlistValue(std::move(nested)));
    root.emplace(kCertificateKey, certificate_.toPlist());
    root.emplace(kSignatureKey, plist::PlistValue(plist::Data(signature_.begin(), signature_.end())));
    return plist::PlistXml::write(plist::PlistValue(std::move(root)));
}

CodeSignResult<CodeSignature> CodeSignature::fromXml(std::span<const uint8_t> bytes) {
    auto parsed = plist::PlistXml::parse(bytes, BundleLayout::kMaxSignatureBytes);
    if (!parsed) return sys::Failure(malformed("not a property list"));
    const auto* root = parsed->dictionary();
    if (!root) return sys::Failure(malformed("not a dictionary"));
    // With each of the eight keys required below, this count rules out unknown ones, which the
    // signature would not cover.
    if (root->size() != 8) return sys::Failure(malformed("unexpected keys"));

    const auto* format = plist::find(*root, kFormatKey);
    // Comes after the key count, so another version with a different number of keys is reported as
    // malformed, not as unsupported.
    if (!format || format->integer() != kFormatVersion || format->isUnsignedInteger())
        return sys::Failure(CodeSignStatus(errSecCSSignatureUnsupported));

    const auto* identifier = plist::find(*root, kIdentifierKey);
    const auto* team = plist::find(*root, kTeamKey);
    const auto* main = plist::find(*root, kMainKey);
    const auto* files = plist::find(*root, kFilesKey);
    const auto* nested = plist::find(*root, kNestedKey);
    const auto* certificateValue = plist::find(*root, kCertificateKey);
    const auto* signature = plist::find(*root, kSignatureKey);
    if (!identifier || !identifier->string() || !BundleLayout::isValidIdentifier(*identifier->string()))
        return sys::Failure(malformed("identifier"));
    if (!team || !team->string()) return sys::Failure(malformed("team identifier"));
    if (!main || !main->string() || !isMainExecutablePath(*main->string()))
        return sys::Failure(malformed("main executable"));
    if (!files || !files->dictionary()) return sys::Failure(malformed("files"));
    if (!nested || !nested->array()) return sys::Failure(malformed("nested code"));
    if (!certificateValue) return sys::Failure(malformed("certificate"));
    if (!signature || !signature->data() || signature->data()->size() != PublicKey::kSignatureSize)
        return sys::Failure(malformed("signature"));

    auto certificate = Certificate::fromPlist(*certificateValue);
    if (!certificate) return sys::Failure(malformed("certificate"));
    if (!Certificate::isValidTeamIdentifier(*team->string()))
        return sys::Failure(CodeSignStatus(errSecCSInvalidTeamIdentifier));
    // The team is stored twice, beside the certificate and inside it; a mismatch gets its own
    // status.
    if (*team->string() != certificate->teamIdentifier())
        return sys::Failure(CodeSignStatus(errSecCSBadTeamIdentifier));

    // Exactly 100000 entries still pass; the check comes before they are copied.
    if (files->dictionary()->size() > BundleLayout::kMaxEntries)
        return sys::Failure(CodeSignStatus(errSecCSTooBig));
    ResourceMap entries;
    for (const auto& [path, value] : *files->dictionary()) {
        // The signature file cannot list itself, since its digest would depend on its own
        // contents.
        if (!BundleLayout::isSealablePath(path) || path == BundleLayout::kSignaturePath)
            return sys::Failure(malformed("file path " + path));
        auto entry = entryFromPlist(value);
        if (!entry) return sys::Failure(malformed("file " + path));
        entries.emplace(path, std::move(*entry));
    }
    auto mainEntry = entries.find(*main->string());
    // A symbolic link is refused as main executable even when it is sealed.
    if (mainEntry == entries.end() || mainEntry->second.kind != ResourceEntry::Kind::file)
        return sys::Failure(CodeSignStatus(errSecCSNoMainExecutable));

    std::vector<std::string> nestedPaths;
    // Listing "Contents/Y.app" requires a sealed entry
    // "Contents/Y.app/Contents/_CodeSignature/CodeResources", which ties the nested signature to
    // this one.
    for (const auto& value : *nested->array()) {
        const auto* path = value.string();
        if (!path || !BundleLayout::isSealablePath(*path) || !path->starts_with("Contents/"))
            return sys::Failure(malformed("nested code path"));
        // A nested bundle's own signature is one of the sealed files.
        if (!entries.count(*path + "/" + std::string(BundleLayout::kSignaturePath)))
            return sys::Failure(malformed("nested code " + *path + " is not sealed"));
        nestedPaths.push_back(*path);
    }
    // Together these demand strictly ascending paths; is_sorted alone would let duplicates
    // through. The constructor sorts silently, so a reordered list has to be caught before it.
    if (!std::is_sorted(nestedPaths.begin(), nestedPaths.end()) ||
        std::adjacent_find(nestedPaths.begin(), nestedPaths.end()) != nestedPaths.end())
        return sys::Failure(malformed("nested code order"));

    CodeSignature result(*identifier->string(), *main->string(), std::move(entries), std::move(nestedPaths),
                         std::move(*certificate));
    // Copied as read, not verified; the size was checked above.
    std::copy(signature->data()->begin(), signature->data()->end(), result.signature_.begin());
    return result;
}

} // namespace qv::codesign
