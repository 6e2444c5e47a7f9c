/*
 * Checks a bundle by comparing a fresh scan of its folder with the list in its signature.
 * validateAt first verifies the signature over that list, then compares files, then looks at
 * Info.plist, links and nested bundles, stopping at the first stage that fails. With nested
 * checking on, it calls itself on each listed bundle and wraps an inner failure in a status naming
 * the subcomponent.
 */
#include "platform/codesign/BundleValidator.h"

#include "platform/codesign/BundleLayout.h"
#include "platform/codesign/BundleScanner.h"

namespace qv::codesign {

namespace {

// Details of a failed check of a subcomponent, kept after the line that names it.
constexpr size_t kMaxDetailLines = 200;

// Looks up both ways: sealed entries in the scan for missing and modified files, then scanned
// entries in the seal for added ones.
CodeSignStatus compareResources(const BundleDirectory& root, const ResourceMap& sealed,
                                const ResourceMap& found) {
    CodeSignStatus status(errSecCSBadResource);
    // The status carries the error code from the start, so this flag decides whether it is
    // returned. It is set even for lines dropped beyond the limit.
    bool failed = false;
    auto add = [&](const std::string& line) {
        failed = true;
        if (status.details().size() < kMaxDetailLines) status.addDetail(line);
    };
    for (const auto& [path, entry] : sealed) {
        auto it = found.find(path);
        if (it == found.end())
            add("file missing: " + (root.path() / path).string());
        else if (!(it->second == entry))
            add("file modified: " + (root.path() / path).string());
    }
    for (const auto& [path, entry] : found)
        if (!sealed.count(path)) add("file added: " + (root.path() / path).string());
    return failed ? status : CodeSignStatus();
}

CodeSignResult<CodeSignature> validateAt(const BundleDirectory& root, bool checkNested, size_t depth) {
    auto signature = BundleValidator::readSignature(root);
    if (!signature) return signature;
    // Must come before the list is used: until the signature verifies, files() and nestedCode()
    // are just what the file claims.
    if (!signature->signatureVerifies()) return sys::Failure(CodeSignStatus(errSecCSSignatureFailed));

    auto scan = BundleScanner::scan(root, BundleLayout::kSignaturePath);
    if (!scan) return sys::Failure(scan.error());
    auto resources = compareResources(root, signature->files(), scan->files);
    if (!resources) return sys::Failure(resources);

    // The seal and the scan agree by now, so finding a regular file in the seal means that it is
    // on disk too.
    auto info = signature->files().find(std::string(BundleLayout::kInfoPlistPath));
    if (info == signature->files().end() || info->second.kind != ResourceEntry::Kind::file)
        return sys::Failure(CodeSignStatus(errSecCSInfoPlistFailed, {},
                                           {(root.path() / BundleLayout::kInfoPlistPath).string()}));

    // Matching the seal is not enough for a link: its text can be unchanged and signed and still
    // point outside the bundle.
    for (const auto& [path, entry] : scan->files)
        if (entry.kind == ResourceEntry::Kind::symlink && !scan->linkStaysInside(path))
            return sys::Failure(CodeSignStatus(errSecCSInvalidSymlink, {}, {(root.path() / path).string()}));

    if (scan->nestedCode != signature->nestedCode())
        return sys::Failure(
            CodeSignStatus(errSecCSBadNestedCode, {}, {"nested code differs from the signed list"}));
    if (checkNested) {
        // The depth counts bundles within bundles, starting at 0 for the outer one, and bounds the
        // recursion separately from the scanner's folder depth.
        if (depth >= BundleLayout::kMaxDepth) return sys::Failure(CodeSignStatus(errSecCSTooBig));
        // The outer scan has already hashed the nested files. This pass adds the checks of each
        // nested bundle's own signature.
        for (const auto& nested : signature->nestedCode()) {
            const std::string shown = "In subcomponent: " + (root.path() / nested).string();
            auto sub = root.subdirectory(nested);
            if (!sub) return sys::Failure(CodeSignStatus(errSecCSBadNestedCode, {}, {shown}));
            auto inner = validateAt(*sub, true, depth + 1);
            if (!inner) {
                const auto innerStatus = inner.error();
                // Only a directly nested bundle without a signature gives
                // errSecCSUnsignedNestedCode. One level further out, that code is itself wrapped
                // as errSecCSBadNestedCode.
                CodeSignStatus status(innerStatus.code() == errSecCSUnsigned ? errSecCSUnsignedNestedCode
                                                                             : errSecCSBadNestedCode);
                // The naming line goes first so that the cap cannot drop it: of 200 inner lines,
                // 199 are kept.
                status.addDetail(shown);
                for (const auto& line : innerStatus.details())
                    if (status.details().size() < kMaxDetailLines) status.addDetail(line);
                return sys::Failure(status);
            }
        }
    }
    return signature;
}

} // namespace

CodeSignResult<CodeSignature> BundleValidator::readSignature(const BundleDirectory& root) {
    auto text =
        root.readFile(BundleLayout::kSignaturePath, BundleLayout::kMaxSignatureBytes, errSecCSUnsigned);
    if (!text) {
        auto status = text.error();
        // A missing signature is reported by its code alone, without the details of the failed
        // read.
        if (status.code() == errSecCSUnsigned) return sys::Failure(CodeSignStatus(errSecCSUnsigned));
        if (status.code() == errSecCSRegularFile)
            return sys::Failure(CodeSignStatus(errSecCSSignatureFailed, {}, status.details()));
        return sys::Failure(status);
    }
    return CodeSignature::fromXml(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text->data()), text->size()));
}

CodeSignResult<CodeSignature> BundleValidator::validate(const BundleDirectory& root, bool checkNested) {
    return validateAt(root, checkNested, 0);
}

} // namespace qv::codesign
