/*
 * Decides whether a bundle may be installed by testing its signature against one requirement text.
 * Every failure, from compiling the requirement to the check itself, comes back as an untrusted
 * error, which the installer does not retry with administrator rights.
 */
#include "installer/PayloadVerifier.h"

#include "platform/codesign/BuildSigning.h"
#include "platform/codesign/CodeSignFlags.h"
#include "platform/codesign/Requirement.h"
#include "platform/codesign/StaticCode.h"

namespace qv::installer {

// The team comes from the build's signing settings, so a bundle signed for another team fails even
// with the right identifier.
std::string PayloadVerifier::requirementText() {
    return std::string("anchor apple generic and identifier \"") + kIdentifier +
           "\" and certificate leaf[subject.OU] = \"" + codesign::BuildSigning::teamIdentifier() + "\"";
}

sys::Result<void, PayloadError> PayloadVerifier::verify(const std::filesystem::path& app) {
    auto requirement = codesign::Requirement::compile(requirementText());
    if (!requirement) return sys::Failure(PayloadError::untrusted("cannot compile requirement"));

    auto code = codesign::StaticCode::atPath(app);
    if (!code)
        return sys::Failure(PayloadError::untrusted("no code object for " + app.string() + " (" +
                                                    std::to_string(code.error().code()) + ")"));

    // The flags widen the check to all architectures and nested code; without them a damaged inner
    // bundle could go unnoticed.
    constexpr codesign::SecCSFlags flags =
        codesign::kSecCSCheckAllArchitectures | codesign::kSecCSCheckNestedCode | codesign::kSecCSStrictValidate;
    const codesign::CodeSignStatus status = code->checkValidity(flags, *requirement);
    if (status.ok()) return {};

    // With an empty message and code 5 the result reads "Quorvi.app: status 5 (5)"; any detail
    // lines are joined before the final code.
    std::string detail = status.message().empty() ? "status " + std::to_string(status.code()) : status.message();
    for (const auto& line : status.details()) detail += "; " + line;
    return sys::Failure(PayloadError::untrusted(app.filename().string() + ": " + detail + " (" +
                                                std::to_string(status.code()) + ")"));
}

} // namespace qv::installer
