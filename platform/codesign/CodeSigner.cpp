/*
 * Signs a bundle by sealing its scanned contents into a signature that goes to disk as the very
 * last step. Signing reads the executable name and identifier from Info.plist, optionally recurses
 * into nested bundles, scans the tree, checks what the scan found, and only then builds, encodes
 * and writes the signature. The order matters because the outer signature covers the nested
 * bundles' own signature files, so these must be final before the scan that gets sealed. One open
 * descriptor for the bundle root is shared by the reading, scanning and writing steps.
 */
#include "platform/codesign/CodeSigner.h"

#include "platform/codesign/BundleDirectory.h"
#include "platform/codesign/BundleLayout.h"
#include "platform/codesign/BundleScanner.h"
#include "platform/codesign/BundleValidator.h"
#include "platform/codesign/Hex.h"
#include "platform/codesign/Sodium.h"
#include "platform/io/FdIo.h"
#include "platform/io/UniqueFd.h"
#include "platform/plist/PlistXml.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::codesign {

namespace {

// Both values are as Info.plist gives them. The identifier may be empty, while the executable has
// already passed isSealableName.
struct BundleInfo {
    std::string identifier;
    std::string executable;
};

CodeSignResult<BundleInfo> readInfo(const BundleDirectory& root) {
    auto text = root.readFile(BundleLayout::kInfoPlistPath, BundleLayout::kMaxInfoPlistBytes,
                              errSecCSBadBundleFormat);
    if (!text) return sys::Failure(text.error());
    const std::string shown = (root.path() / BundleLayout::kInfoPlistPath).string();
    auto dict = plist::PlistXml::parseDictionary(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text->data()), text->size()),
        BundleLayout::kMaxInfoPlistBytes);
    if (!dict)
        return sys::Failure(CodeSignStatus(errSecCSInfoPlistFailed, {}, {shown + ": not a property list"}));
    BundleInfo info;
    // A missing identifier is not an error here, since the caller's options may supply one; sign()
    // checks whichever of the two it ends up with.
    if (const auto* id = plist::find(*dict, "CFBundleIdentifier"); id && id->string())
        info.identifier = *id->string();
    const auto* exe = plist::find(*dict, "CFBundleExecutable");
    // The name becomes the last component of the main executable's path, so it has to pass as a
    // single sealable name before it is joined to anything.
    if (!exe || !exe->string() || !BundleLayout::isSealableName(*exe->string()))
        return sys::Failure(
            CodeSignStatus(errSecCSInfoPlistFailed, {}, {shown + ": no usable CFBundleExecutable"}));
    info.executable = *exe->string();
    return info;
}

CodeSignStatus ioFailure(const std::string& what, int error) {
    return CodeSignStatus(errSecCSInternalError, {}, {what + ": " + std::strerror(error)});
}

// Writes Contents/_CodeSignature/CodeResources through the bundle's descriptor: a new
// temporary file in that folder, flushed, then renamed over the old signature.
CodeSignStatus writeSignature(const BundleDirectory& root, const std::string& xml) {
    auto contents = root.subdirectory("Contents");
    if (!contents) return contents.error();
    // EEXIST is the normal case when a bundle is signed again; the folder is then reused and only
    // the file in it is replaced.
    if (::mkdirat(contents->fd(), "_CodeSignature", 0755) != 0 && errno != EEXIST)
        return ioFailure((contents->path() / "_CodeSignature").string(), errno);
    auto folder = contents->subdirectory("_CodeSignature");
    if (!folder) return folder.error();

    Sodium::ensureInitialized();
    // Eight random bytes give a 16-digit hexadecimal suffix. Together with O_EXCL below, a
    // leftover temporary file with the same name makes the open fail instead of being written
    // into.
    std::array<uint8_t, 8> random{};
    randombytes_buf(random.data(), random.size());
    const std::string temp = ".CodeResources." + Hex::encode(random);
    io::UniqueFd fd(
        ::openat(folder->fd(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) return ioFailure((folder->path() / temp).string(), errno);
    // The mode is set explicitly because openat's is reduced by the umask: under 077 the file
    // would end up 0600 and other users could not read the signature. Flushing comes before the
    // rename so that the final name does not come to stand for content that is not yet on disk.
    // Both names are in the same folder, so the rename swaps the file in one step and a reader
    // sees either the old signature or the new one.
    if (::fchmod(fd.get(), 0644) != 0 || !io::FdIo::writeAll(fd.get(), xml) || ::fsync(fd.get()) != 0 ||
        ::renameat(folder->fd(), temp.c_str(), folder->fd(), "CodeResources") != 0) {
        // Saved first because unlinkat may overwrite errno, and the caller should see why the
        // write failed.
        const int error = errno;
        ::unlinkat(folder->fd(), temp.c_str(), 0);
        return ioFailure((folder->path() / "CodeResources").string(), error);
    }
    ::fsync(folder->fd());
    return {};
}

} // namespace

CodeSignResult<CodeSignature> CodeSigner::sign(const std::filesystem::path& bundle,
                                               const SigningIdentity& identity, const Options& options) {
    auto root = BundleDirectory::open(bundle);
    if (!root) return sys::Failure(root.error());
    auto info = readInfo(*root);
    if (!info) return sys::Failure(info.error());
    // An identifier from the options wins over the one in Info.plist, even when the latter is
    // valid.
    const std::string identifier = options.identifier.value_or(info->identifier);
    if (!BundleLayout::isValidIdentifier(identifier))
        return sys::Failure(CodeSignStatus(
            errSecCSInfoPlistFailed, {},
            {(bundle / BundleLayout::kInfoPlistPath).string() + ": no usable CFBundleIdentifier"}));
    // Checked before the nested bundles are touched, so an already signed bundle is refused with
    // its contents as they were.
    if (!options.force && root->contains(BundleLayout::kSignaturePath))
        return sys::Failure(CodeSignStatus(errSecDuplicateItem));

    if (options.deep) {
        // This scan serves only to find the nested bundles. Its file digests go stale as soon as
        // one of them is signed, so they are not used for sealing.
        auto outline = BundleScanner::scan(*root, BundleLayout::kSignaturePath);
        if (!outline) return sys::Failure(outline.error());
        for (const auto& nested : outline->nestedCode) {
            // Fresh options rather than a copy of the caller's: an identifier meant for the outer
            // bundle must not be given to the nested ones. Without force, the first nested bundle
            // that already has a signature would stop the whole run with errSecDuplicateItem.
            Options inner;
            inner.force = true;
            inner.deep = true;
            auto signedNested = sign(bundle / nested, identity, inner);
            if (!signedNested) {
                auto status = signedNested.error();
                // Each level of recursion adds its own line on the way out, so a failure two
                // levels down names both the inner bundle and the one around it.
                status.addDetail("In subcomponent: " + (bundle / nested).string());
                return sys::Failure(status);
            }
        }
    }

    // Scanned after the nested signing so that the digests cover the new nested signature files.
    // The bundle's own signature path is passed for exclusion, because a file cannot contain its
    // own digest.
    auto scan = BundleScanner::scan(*root, BundleLayout::kSignaturePath);
    if (!scan) return sys::Failure(scan.error());

    const std::string main = BundleLayout::executablePath(info->executable);
    // The map is keyed by path relative to the bundle, so an executable named QuorviMac is looked
    // up as "Contents/MacOS/QuorviMac". Finding it here also proves that it is among the sealed
    // items.
    auto mainEntry = scan->files.find(main);
    if (mainEntry == scan->files.end())
        return sys::Failure(CodeSignStatus(errSecCSNoMainExecutable, {}, {(bundle / main).string()}));
    if (mainEntry->second.kind != ResourceEntry::Kind::file)
        return sys::Failure(CodeSignStatus(errSecCSRegularFile, {}, {(bundle / main).string()}));
    for (const auto& [path, entry] : scan->files)
        if (entry.kind == ResourceEntry::Kind::symlink && !scan->linkStaysInside(path))
            return sys::Failure(CodeSignStatus(errSecCSInvalidSymlink, {}, {(bundle / path).string()}));

    // Runs with or without deep: nested code signed earlier by someone else has to validate just
    // as freshly signed code does, otherwise the outer signature would seal a broken bundle.
    for (const auto& nested : scan->nestedCode) {
        const std::string shown = "In subcomponent: " + (bundle / nested).string();
        auto sub = root->subdirectory(nested);
        if (!sub) return sys::Failure(CodeSignStatus(errSecCSBadNestedCode, {}, {shown}));
        auto valid = BundleValidator::validate(*sub, true);
        if (!valid) {
            const auto inner = valid.error();
            // Only a plainly unsigned bundle keeps a code of its own; every other validation error
            // is reported as errSecCSBadNestedCode. The inner details are copied after the
            // subcomponent line, so the precise cause still reaches the caller.
            CodeSignStatus status(inner.code() == errSecCSUnsigned ? errSecCSUnsignedNestedCode
                                                                   : errSecCSBadNestedCode);
            status.addDetail(shown);
            for (const auto& line : inner.details())
                status.addDetail(line);
            return sys::Failure(status);
        }
    }

    // The file map and nested list are moved out of the scan, so neither may be read from it after
    // this point.
    CodeSignature signature(identifier, main, std::move(scan->files), std::move(scan->nestedCode),
                            identity.certificate());
    // The key has to be the one the identity's certificate names, and the signature must be made
    // before toXml() so that the encoded text carries it.
    signature.sign(identity.key());
    auto xml = signature.toXml();
    if (!xml) return sys::Failure(CodeSignStatus(errSecCSInternalError, {}, {"cannot encode the signature: " + xml.error()}));
    auto written = writeSignature(*root, *xml);
    if (!written) return sys::Failure(written);
    return signature;
}

} // namespace qv::codesign
