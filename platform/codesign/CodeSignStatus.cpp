/*
 * Builds code-signing statuses and turns them into text. A status gets its message once, at
 * construction, from the caller or from the table keyed by number; detail lines can be appended
 * later, and the description joins all three. The number alone decides success, so neither message
 * nor details change how a status tests.
 */
#include "platform/codesign/CodeSignStatus.h"

#include <utility>

namespace qv::codesign {

// An empty message means "use the standard one", so a status built here cannot carry an empty text
// on purpose.
CodeSignStatus::CodeSignStatus(OSStatus code, std::string message, std::vector<std::string> details)
    : code_(code), message_(message.empty() ? standardMessage(code) : std::move(message)),
      details_(std::move(details)) {}

// Returns the same object so that calls can be chained. The code stays as it was: a success with
// details is still ok().
CodeSignStatus& CodeSignStatus::addDetail(std::string line) {
    details_.push_back(std::move(line));
    return *this;
}

// For errSecCSBadResource with the detail "file added: a" this gives "a sealed resource is missing
// or invalid (-67054)", a line break, then "file added: a".
std::string CodeSignStatus::description() const {
    std::string text = message_ + " (" + std::to_string(code_) + ")";
    for (const auto& line : details_)
        text += "\n" + line;
    return text;
}

std::string CodeSignStatus::standardMessage(OSStatus code) {
    switch (code) {
    case errSecSuccess:
        return "No error.";
    case errSecParam:
        return "One or more parameters passed to a function were not valid.";
    case errSecDuplicateItem:
        return "is already signed";
    case errSecCSStaticCodeNotFound:
        return "cannot find code object on disk";
    case errSecCSNoSuchCode:
        return "host has no guest with the requested attributes";
    case errSecCSGuestInvalid:
        return "code identity has been invalidated";
    case errSecCSUnsigned:
        return "code object is not signed at all";
    case errSecCSSignatureFailed:
        return "invalid signature (code or signature have been modified)";
    case errSecCSSignatureUnsupported:
        return "unsupported type or version of signature";
    case errSecCSResourcesInvalid:
        return "the sealed resource directory is invalid";
    case errSecCSBadResource:
        return "a sealed resource is missing or invalid";
    case errSecCSReqInvalid:
        return "invalid or corrupted code requirement(s)";
    case errSecCSReqUnsupported:
        return "unsupported type or version of code requirement(s)";
    case errSecCSReqFailed:
        return "code failed to satisfy specified code requirement(s)";
    case errSecCSInternalError:
        return "internal error in Code Signing subsystem";
    case errSecCSInfoPlistFailed:
        return "invalid Info.plist (plist or signature have been modified)";
    case errSecCSNoMainExecutable:
        return "the code has no main executable file";
    case errSecCSBadBundleFormat:
        return "bundle format unrecognized, invalid, or unsuitable";
    // Same text as errSecCSUnsigned, so only the number (-67027 against -67062) tells the two
    // apart.
    case errSecCSUnsignedNestedCode:
        return "code object is not signed at all";
    case errSecCSBadNestedCode:
        return "nested code is modified or invalid";
    case errSecCSResourceNotSupported:
        return "unsupported resource found (something not a directory, file or symlink)";
    case errSecCSRegularFile:
        return "the main executable or Info.plist must be a regular file (no symlinks, etc.)";
    case errSecCSTooBig:
        return "code is too big for current signing format";
    case errSecCSInvalidSymlink:
        return "invalid destination for symbolic link in bundle";
    case errSecCSInvalidTeamIdentifier:
        return "a Team Identifier string is invalid";
    case errSecCSBadTeamIdentifier:
        return "a Team Identifier is wrong or inappropriate";
    // A number without a case shows up twice in description(): -1 gives "OSStatus -1 (-1)".
    default:
        return "OSStatus " + std::to_string(code);
    }
}

} // namespace qv::codesign
