#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qv::extmanager {

// The error domain of the extension manager's failures, and its codes (the platform's
// OSSystemExtensionErrorCode numbers).
inline constexpr const char* kOSSystemExtensionErrorDomain = "OSSystemExtensionErrorDomain";
// The domain of an underlying code-signing status (its code is the OSStatus).
inline constexpr const char* kNSOSStatusErrorDomain = "NSOSStatusErrorDomain";
// User-information keys.
inline constexpr const char* kNSLocalizedDescriptionKey = "NSLocalizedDescription";
inline constexpr const char* kNSUnderlyingErrorKey = "NSUnderlyingError";

enum OSSystemExtensionErrorCode : long {
    OSSystemExtensionErrorUnknown = 1,
    OSSystemExtensionErrorMissingEntitlement = 2,
    OSSystemExtensionErrorUnsupportedParentBundleLocation = 3,
    OSSystemExtensionErrorExtensionNotFound = 4,
    OSSystemExtensionErrorExtensionMissingIdentifier = 5,
    OSSystemExtensionErrorDuplicateExtensionIdentifer = 6,
    OSSystemExtensionErrorUnknownExtensionCategory = 7,
    OSSystemExtensionErrorCodeSignatureInvalid = 8,
    OSSystemExtensionErrorValidationFailed = 9,
    OSSystemExtensionErrorForbiddenBySystemPolicy = 10,
    OSSystemExtensionErrorRequestCanceled = 11,
    OSSystemExtensionErrorRequestSuperseded = 12,
    OSSystemExtensionErrorAuthorizationRequired = 13,
};

// An error as the extension manager reports it (the platform's NSError): domain, code,
// localized description, user information (ordered key/value texts) and an optional
// underlying error. A plain value.
class OSSystemExtensionError {
public:
    OSSystemExtensionError(std::string domain, long code, std::string localizedDescription,
                           std::vector<std::pair<std::string, std::string>> userInfo = {},
                           std::shared_ptr<const OSSystemExtensionError> underlying = nullptr);

    // An error of kOSSystemExtensionErrorDomain.
    static OSSystemExtensionError
    systemExtension(OSSystemExtensionErrorCode code, std::string localizedDescription,
                    std::shared_ptr<const OSSystemExtensionError> underlying = nullptr);

    const std::string& domain() const { return domain_; }
    long code() const { return code_; }
    const std::string& localizedDescription() const { return localizedDescription_; }
    // The user information: NSLocalizedDescription first, then the other entries as given,
    // then NSUnderlyingError (the underlying error's description) when there is one.
    std::vector<std::pair<std::string, std::string>> userInfo() const;
    // The underlying error (the user information's NSUnderlyingError entry), or nullptr.
    const std::shared_ptr<const OSSystemExtensionError>& underlyingError() const { return underlying_; }

    // The textual description of the user information, a dictionary as the platform writes
    // it: "{" then one "    key = value;" line per entry then "}", values quoted unless they
    // are plain words.
    std::string userInfoDescription() const;
    // "Error Domain=<domain> Code=<code> \"<description>\" UserInfo=<userInfoDescription>"
    std::string description() const;

private:
    std::string domain_;
    long code_;
    std::string localizedDescription_;
    std::vector<std::pair<std::string, std::string>> extraUserInfo_;
    std::shared_ptr<const OSSystemExtensionError> underlying_;
};

} // namespace qv::extmanager
