/*
 * Checks a bundle in two stages: a code object is opened at its path, then its validity, nested
 * code included, is tested against the requirement. A failure at either stage comes back as an
 * untrusted PayloadError. requirementText() and verify() both build on requirement(), so the text
 * reported matches what is checked.
 */
#include "installer/PayloadVerifier.h"

#include "platform/codesign/BuildSigning.h"
#include "platform/codesign/CodeSignFlags.h"
#include "platform/codesign/Requirement.h"
#include "platform/codesign/StaticCode.h"

namespace qv::installer {

namespace {

codesign::Requirement requirement() {
    return codesign::Requirement::anchorIdentifierTeam(PayloadVerifier::kIdentifier,
                                                       codesign::BuildSigning::teamIdentifier());
}

} // namespace

std::string PayloadVerifier::requirementText() {
    return requirement().text();
}

sys::Result<void, PayloadError> PayloadVerifier::verify(const std::filesystem::path& app) {
    auto code = codesign::StaticCode::atPath(app);
    if (!code)
        return sys::Failure(PayloadError::untrusted("no code object for " + app.string() + " (" +
                                                    std::to_string(code.error().code()) + ")"));

    constexpr codesign::SecCSFlags flags = codesign::kSecCSCheckNestedCode;
    const codesign::CodeSignStatus status = code->checkValidity(flags, requirement());
    if (status.ok()) return {};

    // The number stands in for a missing message: status -5 with no message or details gives
    // "Quorvi.app: status -5 (-5)" for a bundle of that name.
    std::string detail = status.message().empty() ? "status " + std::to_string(status.code()) : status.message();
    for (const auto& line : status.details()) detail += "; " + line;
    return sys::Failure(PayloadError::untrusted(app.filename().string() + ": " + detail + " (" +
                                                std::to_string(status.code()) + ")"));
}

} // namespace qv::installer
