#pragma once

#include "platform/codesign/CodeSignResult.h"
#include "platform/codesign/CodeSignature.h"
#include "platform/codesign/SigningIdentity.h"

#include <filesystem>
#include <optional>
#include <string>

namespace qv::codesign {

// Signs bundles: writes Contents/_CodeSignature/CodeResources (see CodeSignature) sealing
// every file and link of the bundle. Nested code is signed on its own first; the outer
// signature then seals the nested bundles' files, their signatures included. Synchronous;
// any thread; one signer per bundle at a time.
class CodeSigner {
public:
    struct Options {
        // The signing identifier; the Info.plist's CFBundleIdentifier when empty.
        std::optional<std::string> identifier;
        // Replace an existing signature (otherwise errSecDuplicateItem, "is already signed").
        bool force = false;
        // Sign the nested code bundles too, innermost first, each with its own Info.plist's
        // identifier (and replacing their signatures).
        bool deep = false;
    };

    // Fails without writing anything when: the bundle has no readable Contents/Info.plist
    // with CFBundleExecutable (errSecCSBadBundleFormat, errSecCSInfoPlistFailed), the main
    // executable Contents/MacOS/<CFBundleExecutable> is not a regular file
    // (errSecCSNoMainExecutable, errSecCSRegularFile), a link leads outside the bundle
    // (errSecCSInvalidSymlink), an item cannot be sealed (errSecCSResourceNotSupported),
    // or nested code is unsigned or invalid (errSecCSUnsignedNestedCode,
    // errSecCSBadNestedCode). Returns the signature written.
    static CodeSignResult<CodeSignature> sign(const std::filesystem::path& bundle,
                                              const SigningIdentity& identity, const Options& options);
    static CodeSignResult<CodeSignature> sign(const std::filesystem::path& bundle,
                                              const SigningIdentity& identity) {
        return sign(bundle, identity, Options{});
    }
};

} // namespace qv::codesign
