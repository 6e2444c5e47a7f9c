// The privileged step as the installer runs it: pkexec stand-ins in front of the real
// quorvi-install-privileged (the fixed script, or the package's program), checked through
// the folder it leaves and the reason it gives.
#include "installer/AdminCommand.h"
#include "installer/Installer.h"

#include "tests/installer/InstallerTestSupport.h"
#include "tests/support/ChildProgram.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace qv;
using namespace qv::installer;
using namespace qv::installer::testing;

namespace {

class PrivilegedInstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "image/Install Quorvi.app/Contents/MacOS");
        fs::create_directories(dir / "Applications");
        // A stand-in that runs what it was given (as pkexec does once authorised).
        writeExecutable(dir / "bin/pkexec-yes", "#!/bin/sh\nexec \"$@\"\n");
    }
    InstallerSetup setup() const {
        InstallerSetup s;
        s.installerBundle = dir / "image/Install Quorvi.app";
        s.applicationsFolder = dir / "Applications";
        s.logFile = dir / "Quorvi-Install.log";
        s.privilegedProgram = test::builtProgram("quorvi-install-privileged");
        s.packagedPrivilegedProgram = dir / "libexec/quorvi-install-privileged";
        s.adminProgram = dir / "bin/pkexec-yes";
        return s;
    }
    TempDir dir;
};

} // namespace

TEST_F(PrivilegedInstallTest, TheFixedScriptRunsARootOwnedCopyThatInstallsNormalised) {
    const fs::path src = dir / "image/Quorvi.app";
    const fs::path dest = dir / "Applications/Quorvi.app";
    makeReleaseApp(dest, versioned("0.1.0", "1"));
    makeReleaseApp(src, versioned("0.2.0", "2"));
    fs::permissions(src / "Contents/MacOS/QuorviMac", fs::perms(04777));
    fs::create_directories(dir / "Applications/.Quorvi.app.staging-KILLED");

    Installer installer(setup());
    const auto argv = installer.privilegedCommand(src, dest);
    ASSERT_EQ(argv.size(), 7u);
    EXPECT_EQ(argv[0], "/bin/sh");
    EXPECT_EQ(argv[2], Installer::kPrivilegedScript); // fixed: no path inside the command text
    EXPECT_EQ(argv[4], setup().privilegedProgram.string());
    EXPECT_EQ(argv[5], src.string());
    EXPECT_EQ(argv[6], dest.string());

    auto copied = installer.copyWithAdmin(src, dest);
    ASSERT_TRUE(copied) << copied.error() << readFile(dir / "Quorvi-Install.log");
    EXPECT_EQ(snapshot(dest), snapshot(src));
    EXPECT_EQ(fs::status(dest / "Contents/MacOS/QuorviMac").permissions() & fs::perms::mask, fs::perms(0755));
    EXPECT_TRUE(hiddenEntries(dir / "Applications").empty());
    struct stat st {};
    ASSERT_EQ(::stat(dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid()); // owned by whoever ran it (root, through pkexec)
}

TEST_F(PrivilegedInstallTest, ThePackagesProgramIsUsedOnlyWhenRootOwnsItAndNobodyElseCanWriteIt) {
    const fs::path packaged = dir / "libexec/quorvi-install-privileged";
    writeExecutable(packaged, "#!/bin/sh\nexit 0\n");
    Installer installer(setup());
    const fs::path src = dir / "image/Quorvi.app", dest = dir / "Applications/Quorvi.app";
    struct stat st {};
    ASSERT_EQ(::stat(packaged.c_str(), &st), 0);
    fs::permissions(packaged, fs::perms(0755));
    const bool rootOwned = st.st_uid == 0;
    EXPECT_EQ(installer.privilegedCommand(src, dest).front() == packaged.string(), rootOwned);
    fs::permissions(packaged, fs::perms(0775));
    EXPECT_EQ(installer.privilegedCommand(src, dest).front(), "/bin/sh");
    auto downgrading = setup();
    downgrading.allowDowngrade = true;
    const auto argv = Installer(downgrading).privilegedCommand(src, dest);
    EXPECT_EQ(argv[argv.size() - 3], "--allow-downgrade");
}

TEST_F(PrivilegedInstallTest, AsRootTooOnlyTheInstalledCopysSignerAndNoLowerVersion) {
    const fs::path src = dir / "image/Quorvi.app";
    const fs::path dest = dir / "Applications/Quorvi.app";
    const auto anchor = codesign::SigningKey::generate();
    auto own = codesign::SigningIdentity::issue(anchor, "TEAMAAAAA1");
    auto foreignAnchor = codesign::SigningKey::generate();
    auto foreign = codesign::SigningIdentity::issue(foreignAnchor, "TEAMBBBBB2");
    ASSERT_TRUE(own && foreign);
    makeReleaseApp(dest, {"0.5.0", "5", &*own, anchor.publicKey().hex(), "TEAMAAAAA1"});
    const auto before = snapshot(dir / "Applications");
    struct Case {
        const char* name;
        AppSpec payload;
        bool allowDowngrade;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"another build's archive", {"0.9.0", "9", &*foreign, foreignAnchor.publicKey().hex(), "TEAMBBBBB2"}, false,
         "untrusted payload: .Quorvi.app.staging-"},
        {"a lower version", {"0.4.0", "9", &*own, anchor.publicKey().hex(), "TEAMAAAAA1"}, false,
         "downgrade refused: the installed Quorvi is 0.5.0 (build 5), this one 0.4.0 (build 9)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(src);
        makeReleaseApp(src, c.payload);
        auto copied = Installer(setup()).copyWithAdmin(src, dest);
        ASSERT_FALSE(copied);
        EXPECT_TRUE(copied.error().starts_with(c.reason)) << copied.error();
        EXPECT_EQ(snapshot(dir / "Applications"), before);
    }
    // The same lower version is taken when allowed.
    auto downgrading = setup();
    downgrading.allowDowngrade = true;
    ASSERT_TRUE(Installer(downgrading).copyWithAdmin(src, dest));
    EXPECT_EQ(snapshot(dest), snapshot(src));
}

TEST(AdminCommandTest, EachFailureNamesItsCause) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string pkexec; // the stand-in's script; empty: no pkexec at all
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no pkexec", "", "The administrator step needs pkexec (polkit), which is not installed here "
                          "(sudo apt-get install pkexec)."},
        {"dismissed", "#!/bin/sh\nexit 126\n", "The administrator password request was dismissed."},
        {"not authorised", "#!/bin/sh\nexit 127\n",
         "polkit did not authorise the administrator step (no authentication agent, or a wrong password)."},
        {"the program's reason", "#!/bin/sh\necho first >&2\necho 'staging failed: copy failed: x: No space' >&2\nexit 1\n",
         "staging failed: copy failed: x: No space"},
        {"silent failure", "#!/bin/sh\nexit 5\n", "The administrator step failed with status 5."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path program;
        if (!c.pkexec.empty()) {
            program = dir / (std::string(c.name) + "-pkexec");
            writeExecutable(program, c.pkexec);
        }
        const auto outcome = AdminCommand(program).run({"/bin/true"});
        EXPECT_FALSE(outcome.succeeded());
        EXPECT_EQ(outcome.error, c.error);
    }
    // A bare name is never looked up in $PATH.
    EXPECT_FALSE(AdminCommand("sh").run({"-c", "exit 0"}).started);
}
