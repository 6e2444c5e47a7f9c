/*
 * Runs the quorvi-codesign tool as a child process and judges it by its exit status and output
 * streams. The fixture skips its tests when the build has no signing identity; otherwise they sign
 * small bundles in a temporary folder through the tool, then verify, damage or re-sign them.
 * Expected statuses are 0 for success, 1 for a failed operation, 2 for bad usage and 3 for an
 * unmet requirement. Two tests stand outside the fixture: one makes a development anchor and
 * identities, the other checks the application bundle on disk.
 */
#include "platform/codesign/BuildSigning.h"
#include "platform/codesign/Requirement.h"
#include "platform/codesign/SigningIdentity.h"
#include "platform/codesign/SigningKey.h"
#include "platform/codesign/StaticCode.h"
#include "platform/sys/ProcessSpawner.h"

#include "tests/platform/codesign/CodeSignTestSupport.h"

#include "tests/support/ChildProgram.h"
#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace qv::codesign;
using namespace qv::codesign::testing;
using namespace std::chrono_literals;
using qv::sys::ProcessSpawner;

namespace {

const std::string kProgram = qv::test::builtProgram("quorvi-codesign");

// Runs quorvi-codesign against bundles signed with the build's own identity (the one the
// build signs Quorvi.app with), so that its built-in trust applies.
class CodesignCommand : public ::testing::Test {
protected:
    // A skip here returns before team is set, and googletest then leaves the test body out, so no
    // test runs with an empty identity.
    void SetUp() override {
        identity = QUORVI_BUILD_SIGNING_IDENTITY;
        if (identity.empty() || !fs::exists(identity)) GTEST_SKIP() << "this build has no signing identity";
        team = BuildSigning::teamIdentifier();
    }

    // The arguments travel as a list, so paths need no quoting. A runner error is recorded as a
    // failure and a default RunOutput returned, so the test can go on without dereferencing a
    // missing result.
    ProcessSpawner::RunOutput run(std::vector<std::string> args) {
        args.insert(args.begin(), kProgram);
        auto result = ProcessSpawner::runAndWait(args, 60s);
        EXPECT_TRUE(result) << result.error();
        return result ? *result : ProcessSpawner::RunOutput{};
    }
    ProcessSpawner::RunOutput shell(const std::string& command) {
        auto result = ProcessSpawner::runAndWait({"/bin/sh", "-c", command}, 60s);
        EXPECT_TRUE(result) << result.error();
        return result ? *result : ProcessSpawner::RunOutput{};
    }
    // Signing must succeed without a word on standard error. The checks are EXPECT because ASSERT
    // needs a function returning void, so the path comes back even after a failed signing.
    fs::path signedApp(const std::string& name) {
        const auto app = makeBundle(dir / name, "com.example.App", "App");
        auto out = run({"--sign", identity, app.string()});
        EXPECT_EQ(out.exitStatus, 0) << out.standardError;
        EXPECT_EQ(out.standardError, "");
        return app;
    }
    // Within single quotes the shell takes every character literally except the quote itself, so
    // each one closes the string, adds an escaped quote and opens it again: it's becomes
    // 'it'\''s'.
    static std::string shellQuoted(const std::string& s) {
        std::string out = "'";
        for (char c : s)
            out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    }

    TempDir dir;
    std::string identity;
    std::string team;
};

} // namespace

TEST_F(CodesignCommand, SignsAndVerifies) {
    const auto app = signedApp("App.app");
    const auto verify = run({"--verify", "--verbose", app.string()});
    EXPECT_EQ(verify.exitStatus, 0);
    EXPECT_EQ(verify.standardError,
              app.string() + ": valid on disk\n" + app.string() + ": satisfies its Designated Requirement\n");
    // "-vv": verify, verbosely. Quiet without verbosity.
    EXPECT_EQ(run({"-vv", app.string()}).standardError, verify.standardError);
    const auto quiet = run({"--verify", "--strict", "--deep", app.string()});
    EXPECT_EQ(quiet.exitStatus, 0);
    EXPECT_EQ(quiet.standardError, "");

    const auto display = run({"-d", app.string()});
    EXPECT_EQ(display.exitStatus, 0);
    EXPECT_NE(display.standardError.find("Identifier=com.example.App\n"), std::string::npos);
    EXPECT_NE(display.standardError.find("TeamIdentifier=" + team + "\n"), std::string::npos);
}

TEST_F(CodesignCommand, VerifiesTheInstallersRequirementThroughTheShell) {
    // The name holds a space and both kinds of quote, so the path reaches the tool intact only if
    // shellQuoted is right.
    const auto app = signedApp("Quote's \"App\".app");
    auto command = [&](const std::string& identifier, const std::string& teamId) {
        // The leading = marks the rest as the requirement's text; without it -R takes a file name,
        // as at the end of this test.
        const std::string requirement = "=anchor apple generic and identifier \"" + identifier +
                                        "\" and certificate leaf[subject.OU] = \"" + teamId + "\"";
        return shellQuoted(kProgram) + " --verify --strict --deep --all-architectures -R " +
               shellQuoted(requirement) + " " + shellQuoted(app.string());
    };
    const auto pass = shell(command("com.example.App", team));
    EXPECT_EQ(pass.exitStatus, 0) << pass.standardError;
    EXPECT_EQ(pass.standardError, "");

    // Each pair breaks a single clause: the first has the right identifier with a wrong team, the
    // second the right team with a wrong identifier. Status 3 says that the signature holds but
    // the requirement does not.
    for (const auto& [identifier, teamId] : std::vector<std::pair<std::string, std::string>>{
             {"com.example.App", "ZZZZZZZZZZ"}, {"com.lantrel.QuorviMac", team}}) {
        const auto fail = shell(command(identifier, teamId));
        EXPECT_EQ(fail.exitStatus, 3);
        // rfind with position 0 matches only at the start, so this is a prefix test and more text
        // may follow.
        EXPECT_EQ(fail.standardError.rfind(
                      "test-requirement: code failed to satisfy specified code requirement(s)\n", 0),
                  0u)
            << fail.standardError;
    }

    // The requirement can come from a file too.
    writeFile(dir / "requirement.txt", "anchor apple generic and identifier com.example.App");
    EXPECT_EQ(run({"--verify", "-R", (dir / "requirement.txt").string(), app.string()}).exitStatus, 0);
}

TEST_F(CodesignCommand, ReportsFailuresOnStandardError) {
    const auto modified = signedApp("Modified.app");
    // The seal was made over the old contents, so changing the file after signing breaks it; the
    // report names the bundle first, then the file.
    writeFile(modified / "Contents/Resources/strings.txt", "changed\n");
    const auto out = run({"--verify", "--strict", modified.string()});
    EXPECT_EQ(out.exitStatus, 1);
    EXPECT_EQ(out.standardError, modified.string() +
                                     ": a sealed resource is missing or invalid\nfile modified: " +
                                     (modified / "Contents/Resources/strings.txt").string() + "\n");

    const auto bare = makeBundle(dir / "Bare.app", "com.example.App", "App");
    const auto unsignedOut = run({"--verify", bare.string()});
    EXPECT_EQ(unsignedOut.exitStatus, 1);
    EXPECT_EQ(unsignedOut.standardError, bare.string() + ": code object is not signed at all\n");

    const auto app = signedApp("App.app");
    const auto again = run({"--sign", identity, app.string()});
    EXPECT_EQ(again.exitStatus, 1);
    EXPECT_EQ(again.standardError, app.string() + ": is already signed\n");
    EXPECT_EQ(run({"-f", "--sign", identity, app.string()}).exitStatus, 0);

    // Valid, but signed under an anchor this build does not trust.
    TestAuthority stranger(team);
    // Written to a file because --sign takes the path of an identity. The stranger has the build's
    // own team, so only its anchor differs.
    ASSERT_TRUE(stranger.identity.save(dir / "stranger.plist").ok());
    const auto foreign = makeBundle(dir / "Foreign.app", "com.example.App", "App");
    ASSERT_EQ(run({"--sign", (dir / "stranger.plist").string(), foreign.string()}).exitStatus, 0);
    // No -R is given, so the verdict rests on the designated requirement: the files are intact,
    // yet the result is 3 and not 1.
    const auto untrusted = run({"--verify", "--verbose", foreign.string()});
    EXPECT_EQ(untrusted.exitStatus, 3);
    EXPECT_EQ(untrusted.standardError.rfind(foreign.string() + ": valid on disk\n" + foreign.string() +
                                                ": does not satisfy its designated Requirement\n",
                                            0),
              0u)
        << untrusted.standardError;
    // One failed bundle among several fails the run.
    EXPECT_EQ(run({"--verify", app.string(), modified.string()}).exitStatus, 1);
}

// No x.app is made here, so these calls must be turned down on their arguments alone. The text
// =identifier fails because the clause lacks its value, and the last call asks for two operations
// at once.
TEST_F(CodesignCommand, RefusesBadArguments) {
    EXPECT_EQ(run({}).exitStatus, 2);
    EXPECT_EQ(run({"--verify"}).exitStatus, 2);
    EXPECT_EQ(run({"--bogus", "x"}).exitStatus, 2);
    EXPECT_EQ(run({"--sign"}).exitStatus, 2);
    EXPECT_EQ(run({"--verify", "-R", "=identifier", "x.app"}).exitStatus, 2);
    EXPECT_EQ(run({"--sign", identity, "--verify", "x.app"}).exitStatus, 2);
}

// Help goes to standard output with success; a usage error to standard error, before the usage.
TEST_F(CodesignCommand, ShowsTheUsageOnRequestOrAfterAUsageError) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string error; // what standard error starts with; empty: nothing there
    };
    const std::string usage = "Usage: quorvi-codesign ";
    const Case cases[] = {
        {{"--help"}, 0, ""},
        {{"-h"}, 0, ""},
        {{"--verify", "-h"}, 0, ""}, // help wins over what the rest would lack
        {{"--bogus", "-h"}, 2, "quorvi-codesign: unknown option --bogus\n" + usage},
        {{}, 2, "quorvi-codesign: no operation given\n" + usage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const auto out = run(c.args);
        EXPECT_EQ(out.exitStatus, c.status);
        // The usage must appear on one stream and leave the other empty; an empty error picks the
        // help branch.
        if (c.error.empty()) {
            EXPECT_EQ(out.standardOutput.rfind(usage, 0), 0u) << out.standardOutput;
            EXPECT_EQ(out.standardError, "");
        } else {
            EXPECT_EQ(out.standardOutput, "");
            EXPECT_EQ(out.standardError.rfind(c.error, 0), 0u) << out.standardError;
        }
    }
}

// Needs no build identity and so stays outside the fixture. The first run creates the anchor and
// an identity under it; a second run for another team must reuse that anchor.
TEST(CodesignDevIdentity, MakesAnAnchorOnceAndIdentitiesFromIt) {
    TempDir dir;
    const auto folder = dir / "signing";
    auto run = [&](const std::string& team) {
        auto result = ProcessSpawner::runAndWait(
            {kProgram, "--make-dev-identity", folder.string(), "--team", team}, 60s);
        EXPECT_TRUE(result) << result.error();
        return *result;
    };
    const auto first = run("ABCDE12345");
    ASSERT_EQ(first.exitStatus, 0) << first.standardError;
    auto anchor = SigningKey::load(folder / "anchor.key");
    ASSERT_TRUE(anchor.ok());
    EXPECT_EQ(first.standardOutput,
              "anchor public key: " + anchor->publicKey().hex() +
                  "\nteam identifier: ABCDE12345\nidentity: " + (folder / "identity.plist").string() + "\n");
    EXPECT_EQ(readFile(folder / "anchor.pub"), anchor->publicKey().hex() + "\n");
    struct stat st {};
    ASSERT_EQ(::stat((folder / "anchor.key").c_str(), &st), 0);
    // st_mode also carries the file type, 0100600 for a regular file, and the mask leaves 0600:
    // readable and writable by the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((folder / "identity.plist").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto identity = SigningIdentity::load(folder / "identity.plist");
    ASSERT_TRUE(identity.ok());
    EXPECT_EQ(identity->certificate().teamIdentifier(), "ABCDE12345");
    EXPECT_TRUE(identity->certificate().isIssuedBy(anchor->publicKey()));

    // Again: the same anchor issues the new identity.
    ASSERT_EQ(run("ZYXWV98765").exitStatus, 0);
    // anchor still holds the key read after the first run, so equality shows that the second run
    // did not replace it.
    EXPECT_EQ(SigningKey::load(folder / "anchor.key")->publicKey(), anchor->publicKey());
    EXPECT_TRUE(
        SigningIdentity::load(folder / "identity.plist")->certificate().isIssuedBy(anchor->publicKey()));

    // Ten characters like the teams above, but in lower case: the tool refuses the value with
    // status 1, not the usage status 2.
    EXPECT_EQ(run("lowercase1").exitStatus, 1);
}

TEST(BuiltApplicationBundle, IsSignedByTheBuildForItsTeam) {
    const fs::path app = QUORVI_APP_BUNDLE_DIR;
    if (!fs::exists(app)) GTEST_SKIP() << app << " is not built";
    if (std::string(QUORVI_BUILD_SIGNING_IDENTITY).empty()) GTEST_SKIP() << "this build signs nothing";

    const auto info = readFile(app / "Contents/Info.plist");
    EXPECT_NE(info.find("<string>com.lantrel.QuorviMac</string>"), std::string::npos);
    EXPECT_TRUE(fs::is_regular_file(app / "Contents/MacOS/QuorviMac"));

    auto code = StaticCode::atPath(app);
    ASSERT_TRUE(code.ok());
    const auto requirement =
        Requirement::anchorIdentifierTeam("com.lantrel.QuorviMac", BuildSigning::teamIdentifier());
    // No trust is passed, so the default settings apply, and the flag extends the check to nested
    // code.
    const auto status = code->checkValidity(kSecCSCheckNestedCode, requirement);
    EXPECT_TRUE(status.ok()) << status.description();

    const auto extension =
        app / "Contents/Library/SystemExtensions/com.lantrel.QuorviMac.Extension.systemextension";
    // The extension is optional in the bundle; when present it must carry its own identifier but
    // the application's team. The info inside hides the plist text of the same name.
    if (fs::exists(extension)) {
        auto info = StaticCode::atPath(extension)->signingInformation();
        ASSERT_TRUE(info.ok()) << info.error().description();
        EXPECT_EQ(info->identifier, "com.lantrel.QuorviMac.Extension");
        EXPECT_EQ(info->teamIdentifier, BuildSigning::teamIdentifier());
    }
}
