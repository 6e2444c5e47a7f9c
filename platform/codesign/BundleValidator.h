#pragma once

#include "platform/codesign/BundleDirectory.h"
#include "platform/codesign/CodeSignResult.h"
#include "platform/codesign/CodeSignature.h"

namespace qv::codesign {

// Checks a bundle against its signature. Used by StaticCode and CodeSigner; callers use
// those.
class BundleValidator {
public:
    // Reads and parses the bundle's signature file without checking anything else.
    // errSecCSUnsigned when there is none.
    static CodeSignResult<CodeSignature> readSignature(const BundleDirectory& root);

    // The signature, once all of this holds:
    // - the signature file parses and the developer's signature over it verifies
    //   (errSecCSUnsigned, errSecCSSignatureFailed);
    // - every sealed file and link is there unchanged, and nothing else is
    //   (errSecCSBadResource, one detail line per file: "file modified: <path>",
    //   "file missing: <path>", "file added: <path>");
    // - the Info.plist and the main executable are sealed regular files
    //   (errSecCSInfoPlistFailed, errSecCSNoMainExecutable);
    // - every link leads to something inside the bundle (errSecCSInvalidSymlink);
    // - the nested code bundles found are those the signature lists and, with
    //   `checkNested`, each passes this same check on its own (errSecCSBadNestedCode or
    //   errSecCSUnsignedNestedCode, with "In subcomponent: <path>").
    // Whether the certificate is trusted is a matter of requirements (see Requirement).
    static CodeSignResult<CodeSignature> validate(const BundleDirectory& root, bool checkNested);
};

} // namespace qv::codesign
