#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv::codesign {

// Status numbers of the code-signing calls, the same numbers the platform's Security framework
// reports (printed as signed decimals in log lines and messages).
using OSStatus = int32_t;

inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecParam = -50;
inline constexpr OSStatus errSecDuplicateItem = -25299;
inline constexpr OSStatus errSecCSStaticCodeNotFound = -67068;
inline constexpr OSStatus errSecCSNoSuchCode = -67065;
inline constexpr OSStatus errSecCSGuestInvalid = -67063;
inline constexpr OSStatus errSecCSUnsigned = -67062;
inline constexpr OSStatus errSecCSSignatureFailed = -67061;
inline constexpr OSStatus errSecCSSignatureUnsupported = -67059;
inline constexpr OSStatus errSecCSResourcesInvalid = -67055;
inline constexpr OSStatus errSecCSBadResource = -67054;
inline constexpr OSStatus errSecCSReqInvalid = -67052;
inline constexpr OSStatus errSecCSReqUnsupported = -67051;
inline constexpr OSStatus errSecCSReqFailed = -67050;
inline constexpr OSStatus errSecCSInternalError = -67048;
inline constexpr OSStatus errSecCSInfoPlistFailed = -67035;
inline constexpr OSStatus errSecCSNoMainExecutable = -67034;
inline constexpr OSStatus errSecCSBadBundleFormat = -67033;
inline constexpr OSStatus errSecCSUnsignedNestedCode = -67027;
inline constexpr OSStatus errSecCSBadNestedCode = -67026;
inline constexpr OSStatus errSecCSResourceNotSupported = -67021;
inline constexpr OSStatus errSecCSRegularFile = -67020;
inline constexpr OSStatus errSecCSTooBig = -67009;
inline constexpr OSStatus errSecCSInvalidSymlink = -67008;
inline constexpr OSStatus errSecCSInvalidTeamIdentifier = -67003;
inline constexpr OSStatus errSecCSBadTeamIdentifier = -67002;

// The outcome of a code-signing call: a status number, its message, and detail lines that
// name what failed (for a resource check, one line per file: "file modified: <path>",
// "file added: <path>", "file missing: <path>"; for nested code "In subcomponent: <path>").
class CodeSignStatus {
public:
    // Success.
    CodeSignStatus() = default;
    // A status with the standard message for its number when `message` is empty.
    explicit CodeSignStatus(OSStatus code, std::string message = {}, std::vector<std::string> details = {});

    static CodeSignStatus success() { return {}; }

    bool ok() const { return code_ == errSecSuccess; }
    explicit operator bool() const { return ok(); }
    OSStatus code() const { return code_; }
    const std::string& message() const { return message_; }
    const std::vector<std::string>& details() const { return details_; }

    CodeSignStatus& addDetail(std::string line);

    // The message followed by the status number: "<message> (<code>)"; the detail lines
    // follow, one per line.
    std::string description() const;

    // The standard message for a status number ("code object is not signed at all" for
    // errSecCSUnsigned, ...); "OSStatus <code>" for a number this module does not produce.
    static std::string standardMessage(OSStatus code);

private:
    OSStatus code_ = errSecSuccess;
    std::string message_ = "No error.";
    std::vector<std::string> details_;
};

} // namespace qv::codesign
