/*
 * Checks the rules that decide whether a bundle may be installed over what is already there. A
 * policy is made for a destination first and then asked about a payload: an installed copy
 * supplies the accepted signer and the lowest version, while an empty destination falls back to
 * the signer of this build. The bundles are signed with keys generated in the test, so signer,
 * anchor and team can be varied separately.
 */
#include "installer/InstallPolicy.h"

#include "platform/codesign/BuildSigning.h"
#include "tests/installer/InstallerTestSupport.h"

#include <gtest/gtest.h>

using namespace qv;
using namespace qv::installer;
using namespace qv::installer::testing;

namespace {

// Two release signers with anchors of their own (as two different builds have), and one
// more team under the first anchor.
struct Signers {
    // The anchors must stay declared before the identities, because members are initialised in
    // order of declaration and each identity is issued from its anchor.
    codesign::SigningKey anchorA = codesign::SigningKey::generate();
    codesign::SigningKey anchorB = codesign::SigningKey::generate();
    codesign::SigningIdentity a = std::move(*codesign::SigningIdentity::issue(anchorA, "TEAMAAAAA1"));
    codesign::SigningIdentity b = std::move(*codesign::SigningIdentity::issue(anchorB, "TEAMBBBBB2"));
    codesign::SigningIdentity aOtherTeam =
        std::move(*codesign::SigningIdentity::issue(anchorA, "TEAMCCCCC3"));
    // Describes a bundle whose signer, named anchor and team all agree. The result points at this
    // object's identity, so the Signers must outlive it.
    AppSpec byA(std::string shortVersion, std::string build = "1") const {
        return {std::move(shortVersion), std::move(build), &a, anchorA.publicKey().hex(), "TEAMAAAAA1"};
    }
};

} // namespace

TEST(InstallPolicyTest, OverAnInstalledCopyOnlyItsOwnSignerAndNoLowerVersion) {
    TempDir dir;
    Signers signers;
    const fs::path installed = dir / "Applications/Quorvi.app";
    // The reference for every row below: version 0.2.0, build 5, signed by the first team.
    makeReleaseApp(installed, signers.byA("0.2.0", "5"));

    struct Case {
        const char* name;
        AppSpec payload;
        bool allowDowngrade;
        std::string error; // empty: allowed; else the start of the description
    };
    // Consistent in itself, with its own anchor and team, and newer than the installed copy, so
    // only the change of signer can refuse it.
    AppSpec byB{"0.9.0", "9", &signers.b, signers.anchorB.publicKey().hex(), "TEAMBBBBB2"};
    AppSpec otherTeam = signers.byA("0.9.0", "9");
    // Only the signing identity changes. The bundle still names the first anchor and team, so
    // sharing an anchor or claiming the right team must not be enough.
    otherTeam.signer = &signers.aOtherTeam;
    const std::vector<Case> cases = {
        {"a newer version", signers.byA("0.3.0"), false, ""},
        {"the same version again", signers.byA("0.2.0", "5"), false, ""},
        {"a newer build of the same version", signers.byA("0.2.0", "6"), false, ""},
        {"a lower version", signers.byA("0.1.9", "9"), false,
         "downgrade refused: the installed Quorvi is 0.2.0 (build 5), this one 0.1.9 (build 9). Run the "
         "installer "
         "with --allow-downgrade"},
        {"a lower build", signers.byA("0.2.0", "4"), false, "downgrade refused:"},
        {"a lower version, allowed", signers.byA("0.1.0"), true, ""},
        {"another build's archive (its own anchor and team)", byB, false,
         "untrusted payload: Quorvi.app: not signed by the signer of the installed Quorvi (team "
         "TEAMAAAAA1): "},
        {"another build's archive, downgrade allowed", byB, true,
         "untrusted payload: Quorvi.app: not signed"},
        {"another team under the same anchor", otherTeam, false, "untrusted payload: Quorvi.app: not signed"},
    };
    // Reads the installed copy afresh for each row. The flag lifts only the version rule: the
    // other build's archive is refused with it and without it.
    auto policy = [&](bool allowDowngrade) {
        auto made = InstallPolicy::forDestination(installed, allowDowngrade);
        EXPECT_TRUE(made) << made.error().description();
        return std::move(*made);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path payload = dir / c.name / "Quorvi.app";
        makeReleaseApp(payload, c.payload);
        const auto checked = policy(c.allowDowngrade).check(payload);
        if (c.error.empty()) {
            EXPECT_TRUE(checked) << checked.error().description();
        } else {
            ASSERT_FALSE(checked);
            // Only the start is compared, so a row can give just as much of the message as matters
            // to it.
            EXPECT_TRUE(checked.error().description().starts_with(c.error)) << checked.error().description();
        }
    }
}

TEST(InstallPolicyTest, OverNothingThisInstallersSignerAndABrokenInstalledCopyIsNoSigner) {
    TempDir dir;
    Signers signers;
    const fs::path dest = dir / "Applications/Quorvi.app";
    // With no bundle at the destination the policy is still made, and takes its team from this
    // build's own signing.
    auto empty = InstallPolicy::forDestination(dest, false);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->team(), codesign::BuildSigning::teamIdentifier());
    makeReleaseApp(dir / "ours/Quorvi.app", {});
    // The high version 9.0.0 rules out a downgrade as the cause, leaving the foreign signer.
    makeReleaseApp(dir / "theirs/Quorvi.app", signers.byA("9.0.0"));
    EXPECT_TRUE(empty->check(dir / "ours/Quorvi.app"));
    EXPECT_FALSE(empty->check(dir / "theirs/Quorvi.app"));

    // An installed copy changed after signing, or naming an anchor that did not sign it.
    makeReleaseApp(dest, signers.byA("1.0.0"));
    // Changes a file that the signature covers, after signing.
    writeFile(dest / "Contents/Resources/notes.txt", "changed\n");
    auto broken = InstallPolicy::forDestination(dest, false);
    // Making the policy fails outright. A damaged copy must not be treated like an empty
    // destination, which would let this build's signer replace it.
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().description().starts_with("untrusted payload: the installed " + dest.string() +
                                                         " does not verify under its own signer"))
        << broken.error().description();
    fs::remove_all(dest);
    AppSpec lying = signers.byA("1.0.0");
    // The bundle is signed under the first anchor but names the second, so it cannot verify under
    // the signer it claims.
    lying.anchorHex = signers.anchorB.publicKey().hex();
    makeReleaseApp(dest, lying);
    // Allowing downgrades does not help either, since the signer is in question and not the
    // version.
    EXPECT_FALSE(InstallPolicy::forDestination(dest, true));
}

TEST(InstallPolicyTest, VersionsCompareNumberByNumber) {
    using V = InstallPolicy::Version;
    // As numbers 9 is less than 10, although as text "0.9.0" would sort after "0.10.0".
    EXPECT_LT(InstallPolicy::compare(V{"0.9.0", "1"}, V{"0.10.0", "1"}), 0);
    // A missing part counts as zero, so 1.0 equals 1.0.0.
    EXPECT_EQ(InstallPolicy::compare(V{"1.0", "1"}, V{"1.0.0", "1"}), 0);
    // The build decides when the versions are equal, and it too is compared as a number: 12 is
    // above 9.
    EXPECT_GT(InstallPolicy::compare(V{"1.0.0", "12"}, V{"1.0.0", "9"}), 0);
    EXPECT_LT(InstallPolicy::compare(V{"", "3"}, V{"0.1.0", "1"}), 0);
    EXPECT_EQ(InstallPolicy::describe(V{"0.1.0", "1"}), "0.1.0 (build 1)");
}
