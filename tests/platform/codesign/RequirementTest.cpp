/*
 * Follows a code requirement from its text to a verdict. The first tests compile requirement
 * strings and write them back; the next sign small bundles with generated authorities and check
 * them against requirements and trust settings. Two TestAuthority objects have different anchors
 * even when they name the same team, which lets the tests tell trust in a certificate apart from
 * the identifier and team it claims. The last test looks only at the signing settings of the
 * build.
 */
#include "platform/codesign/Requirement.h"
#include "platform/codesign/BuildSigning.h"
#include "platform/codesign/CodeSigner.h"
#include "platform/codesign/StaticCode.h"

#include "tests/platform/codesign/CodeSignTestSupport.h"

#include <gtest/gtest.h>

using namespace qv::codesign;
using namespace qv::codesign::testing;

namespace {

constexpr SecCSFlags kStrict = kSecCSCheckNestedCode;

// Values go in unescaped, so neither may hold a quote or backslash. The result is compared with
// Requirement::text(), so clause order and spacing must match its output exactly.
std::string installerRequirement(const std::string& identifier, const std::string& team) {
    return "anchor apple generic and identifier \"" + identifier +
           "\" and certificate leaf[subject.OU] = \"" + team + "\"";
}

} // namespace

TEST(RequirementText, CompilesTheClausesInUse) {
    struct Case {
        const char* text;
        OSStatus status;
    };
    // Malformed text gives errSecCSReqInvalid; clauses or operators that the wider requirement
    // language has, but this compiler does not take, give errSecCSReqUnsupported. Hence "anchor
    // apple" alone is unsupported, while "anchor trusted and" with nothing after it is invalid.
    const std::vector<Case> cases = {
        {"anchor apple generic and identifier \"com.lantrel.QuorviMac\" and certificate leaf[subject.OU] = "
         "\"ABCDE12345\"",
         errSecSuccess},
        {"anchor trusted", errSecSuccess},
        {"identifier com.lantrel.QuorviMac", errSecSuccess},
        {"identifier = \"com.lantrel.QuorviMac\"", errSecSuccess},
        {"  certificate leaf [ subject.OU ] = ABCDE12345 and anchor trusted  ", errSecSuccess},
        {"", errSecCSReqInvalid},
        {"identifier", errSecCSReqInvalid},
        {"identifier \"unterminated", errSecCSReqInvalid},
        {"anchor trusted and", errSecCSReqInvalid},
        {"anchor trusted identifier x", errSecCSReqInvalid},
        {"certificate leaf[subject.OU] ABCDE12345", errSecCSReqInvalid},
        {"identifier x ; rm -rf /", errSecCSReqInvalid},
        {"anchor apple", errSecCSReqUnsupported},
        {"anchor apple generic or identifier x", errSecCSReqUnsupported},
        {"! identifier x", errSecCSReqUnsupported},
        {"certificate leaf[subject.CN] = x", errSecCSReqUnsupported},
        {"info[CFBundleVersion] = 1", errSecCSReqUnsupported},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto requirement = Requirement::compile(c.text);
        // Successful rows go through error() too, so it must give errSecSuccess for a compiled
        // requirement.
        EXPECT_EQ(requirement.error().code(), c.status) << requirement.error().description();
    }
}

TEST(RequirementText, WritesWhatItReads) {
    const auto requirement = Requirement::anchorIdentifierTeam("com.lantrel.QuorviMac", "ABCDE12345");
    EXPECT_EQ(requirement.text(), installerRequirement("com.lantrel.QuorviMac", "ABCDE12345"));
    auto again = Requirement::compile(requirement.text());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->text(), requirement.text());
    // Quotes and backslashes survive the round trip.
    auto odd = Requirement::compile(Requirement::anchorIdentifierTeam("a\"b\\c", "T").text());
    ASSERT_TRUE(odd.ok());
    // The five characters a"b\c are written as seven, with a backslash before the quote and
    // another before the backslash; a reader that did not undo the escapes would make them grow
    // again here.
    EXPECT_EQ(odd->text(),
              "anchor apple generic and identifier \"a\\\"b\\\\c\" and certificate leaf[subject.OU] = \"T\"");
}

TEST(RequirementCheck, AnchorIdentifierAndTeamMustAllHold) {
    TempDir dir;
    TestAuthority authority;
    TestAuthority otherAnchorSameTeam(kTeam);
    TestAuthority otherTeam(kOtherTeam);

    struct Case {
        const char* name;
        const SigningIdentity* signer;
        std::string requirement;
        OSStatus status;
    };
    // com.example.Ap fails against com.example.App, so identifiers must match whole, and team
    // letters must match in case. The last two rows share a signer: without an anchor clause, its
    // unknown anchor is not held against it.
    const std::vector<Case> cases = {
        {"matching", &authority.identity, installerRequirement("com.example.App", kTeam), errSecSuccess},
        {"wrong identifier", &authority.identity, installerRequirement("com.example.Other", kTeam),
         errSecCSReqFailed},
        {"identifier prefix only", &authority.identity, installerRequirement("com.example.Ap", kTeam),
         errSecCSReqFailed},
        {"wrong team", &authority.identity, installerRequirement("com.example.App", kOtherTeam),
         errSecCSReqFailed},
        {"team of another case", &authority.identity, installerRequirement("com.example.App", "teamid1234"),
         errSecCSReqFailed},
        {"signed under another team", &otherTeam.identity, installerRequirement("com.example.App", kTeam),
         errSecCSReqFailed},
        // Same team and identifier, but the certificate comes from an anchor not trusted here.
        {"certificate from another anchor", &otherAnchorSameTeam.identity,
         installerRequirement("com.example.App", kTeam), errSecCSReqFailed},
        {"another anchor, no anchor clause", &otherAnchorSameTeam.identity,
         "identifier \"com.example.App\" and certificate leaf[subject.OU] = \"" + kTeam + "\"",
         errSecSuccess},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row signs a fresh bundle, so no signature is left over from the row before.
        const auto app = makeBundle(dir / (std::string(c.name) + ".app"), "com.example.App", "App");
        ASSERT_TRUE(CodeSigner::sign(app, *c.signer).ok());
        auto requirement = Requirement::compile(c.requirement);
        ASSERT_TRUE(requirement.ok());
        const auto status = StaticCode::atPath(app)->checkValidity(kStrict, *requirement, authority.trust);
        EXPECT_EQ(status.code(), c.status) << status.description();
    }
}

TEST(RequirementCheck, UntrustedCertificateGivesNoIdentity) {
    TempDir dir;
    TestAuthority trusted;
    // Both authorities use the default team, so they differ by anchor and keys, not by team.
    TestAuthority stranger;
    const auto app = makeBundle(dir / "App.app", "com.example.App", "App");
    ASSERT_TRUE(CodeSigner::sign(app, stranger.identity).ok());
    auto code = StaticCode::atPath(app);
    // Valid on disk, but nothing it claims is proven.
    EXPECT_TRUE(code->checkValidity(kStrict, nullptr, trusted.trust).ok());
    // An untrusted certificate yields an error in place of the identifier and team; with the
    // stranger's own trust the same call succeeds.
    auto info = code->signingInformation(trusted.trust);
    EXPECT_EQ(info.error().code(), errSecCSReqFailed);
    EXPECT_TRUE(code->signingInformation(stranger.trust).ok());
    // Asked for without trust settings, so it can be read even from a stranger's signature;
    // whether its anchor clause holds is decided only in a check.
    auto designated = code->designatedRequirement();
    ASSERT_TRUE(designated.ok());
    EXPECT_EQ(designated->text(), installerRequirement("com.example.App", kTeam));
}

TEST(RequirementCheck, ForgedCertificateFailsTheAnchorClause) {
    // A certificate copied from a trusted identity but naming another team, or carrying
    // another developer key, no longer verifies against the anchor.
    TestAuthority authority;
    const auto& genuine = authority.identity.certificate();
    // Each forgery alters one field and keeps the genuine signature, so that signature must cover
    // both team and key.
    const Certificate otherTeam(kOtherTeam, genuine.developerKey(), genuine.anchorSignature());
    const Certificate otherKey(genuine.teamIdentifier(), SigningKey::generate().publicKey(),
                               genuine.anchorSignature());
    EXPECT_TRUE(authority.trust.trusts(genuine));
    EXPECT_FALSE(authority.trust.trusts(otherTeam));
    EXPECT_FALSE(authority.trust.trusts(otherKey));
    // With no anchors listed, even the genuine certificate is refused.
    EXPECT_FALSE(TrustSettings({}).trusts(genuine));
}

TEST(BuildSigningSettings, TeamAndAnchorAreConfigured) {
    EXPECT_TRUE(Certificate::isValidTeamIdentifier(BuildSigning::teamIdentifier()))
        << BuildSigning::teamIdentifier();
    ASSERT_TRUE(BuildSigning::anchor().has_value());
    // ASSERT guards the accesses that follow: front() needs a non-empty list, and the dereference
    // needs a present anchor.
    ASSERT_EQ(TrustSettings::build().anchors().size(), 1u);
    EXPECT_EQ(TrustSettings::build().anchors().front(), *BuildSigning::anchor());
}
