#pragma once

#include "platform/codesign/CodeSignResult.h"
#include "platform/codesign/CodeSignature.h"
#include "platform/codesign/TrustSettings.h"

#include <string>
#include <string_view>
#include <vector>

namespace qv::codesign {

// A code requirement: clauses joined with "and", every one of which must hold.
//
// Text form (the part of the platform's requirement language this system uses):
//   anchor apple generic            the certificate was issued by a trusted anchor
//   anchor trusted                  the same
//   identifier "ID"                 the signing identifier equals ID (also: identifier = "ID")
//   certificate leaf[subject.OU] = "TEAM"
//                                   the team identifier (of signature and certificate) equals TEAM
// Strings are in double quotes (backslash escapes the next character) or bare words of
// letters, digits, '.', '-' and '_'. Comparisons are exact and case-sensitive. Other
// operators ("or", "!", parentheses, other anchors or certificate fields) are refused with
// errSecCSReqUnsupported, anything unreadable with errSecCSReqInvalid.
//
// The requirement "anchor, identifier, team" is anchorIdentifierTeam(): it holds when the
// certificate verifies against a trusted anchor key and identifier and team are equal.
class Requirement {
public:
    // SecRequirementCreateWithString.
    static CodeSignResult<Requirement> compile(std::string_view text);
    static Requirement anchorIdentifierTeam(std::string identifier, std::string teamIdentifier);
    // The designated requirement of a signature: anchorIdentifierTeam of its identifier and
    // team.
    static Requirement designatedFor(const CodeSignature& signature);

    // Success, or errSecCSReqFailed naming the first clause that does not hold. The
    // signature's own validity is not checked here.
    CodeSignStatus evaluate(const CodeSignature& signature, const TrustSettings& trust) const;

    // The text form, e.g.
    // anchor apple generic and identifier "com.lantrel.QuorviMac" and certificate leaf[subject.OU] =
    // "ABCDE12345"
    std::string text() const;

private:
    struct Clause {
        enum class Kind { anchor, identifier, team };
        Kind kind;
        std::string value;
    };
    explicit Requirement(std::vector<Clause> clauses) : clauses_(std::move(clauses)) {}

    std::vector<Clause> clauses_;
};

} // namespace qv::codesign
