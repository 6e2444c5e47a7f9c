// The privileged step as the installer runs it: pkexec stand-ins in front of the real
// quorvi-install-privileged (the fixed script, or the package's program), checked through
// the folder it leaves and the reason it gives.
#include "installer/AdminCommand.h"
#include "installer/Installer.h"

#include "tests/installer/InstallerTestSupport.h"
#include "tests/support/ChildProgram.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <random>
#include <sys/stat.h>
#include <thread>

using namespace qv;
using namespace qv::installer;
using namespace qv::installer::testing;
using namespace std::chrono_literals;

namespace {

// Exercises the administrator step without real authorisation: a script in pkexec's place runs the
// command it is given, so the actual privileged program works on a temporary tree as the test's
// own user. Installer::privilegedCommand picks the command line, copyWithAdmin carries the step
// out, and AdminCommand turns an exit status and error output into a reason. Results are judged by
// snapshots of the destination. The kill test starts the privileged program directly, because it
// needs a process it can stop midway.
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
        // Does not exist unless a test writes it, so the other tests take the route through the
        // fixed script.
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
    // Set after signing, with the setuid bit and write access for everyone, to show that modes
    // from the archive are not carried over.
    fs::permissions(src / "Contents/MacOS/QuorviMac", fs::perms(04777));
    // A staging folder as a killed run would leave it. The install must clear it along with its
    // own.
    fs::create_directories(dir / "Applications/.Quorvi.app.staging-KILLED");

    Installer installer(setup());
    const auto argv = installer.privilegedCommand(src, dest);
    // The fixed script is followed by the program, the source and the destination as separate
    // arguments, so spaces or quotes in a path are never parsed as shell text.
    ASSERT_EQ(argv.size(), 7u);
    EXPECT_EQ(argv[0], "/bin/sh");
    EXPECT_EQ(argv[2], Installer::kPrivilegedScript); // fixed: no path inside the command text
    EXPECT_EQ(argv[4], setup().privilegedProgram.string());
    EXPECT_EQ(argv[5], src.string());
    EXPECT_EQ(argv[6], dest.string());

    auto copied = installer.copyWithAdmin(src, dest);
    ASSERT_TRUE(copied) << copied.error() << readFile(dir / "Quorvi-Install.log");
    EXPECT_EQ(snapshot(dest), snapshot(src));
    // snapshot compares contents but not modes, hence this check. The mask covers the setuid bit
    // as well, so 04755 would fail too.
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
    // The file belongs to whoever runs the test, so the expected choice depends on that: run as
    // root, the packaged program must be picked, and otherwise the script.
    struct stat st {};
    ASSERT_EQ(::stat(packaged.c_str(), &st), 0);
    fs::permissions(packaged, fs::perms(0755));
    const bool rootOwned = st.st_uid == 0;
    EXPECT_EQ(installer.privilegedCommand(src, dest).front() == packaged.string(), rootOwned);
    // Write access for the group alone rules the packaged program out, even when root owns it.
    fs::permissions(packaged, fs::perms(0775));
    EXPECT_EQ(installer.privilegedCommand(src, dest).front(), "/bin/sh");
    auto downgrading = setup();
    downgrading.allowDowngrade = true;
    const auto argv = Installer(downgrading).privilegedCommand(src, dest);
    // The source and destination stay last, so the option is third from the end, directly after
    // the program that takes it.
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
    // The spec holds a plain pointer to the identity, so own and foreign must outlive every bundle
    // made from them.
    makeReleaseApp(dest, {"0.5.0", "5", &*own, anchor.publicKey().hex(), "TEAMAAAAA1"});
    const auto before = snapshot(dir / "Applications");
    struct Case {
        const char* name;
        AppSpec payload;
        bool allowDowngrade;
        std::string reason;
    };
    // Each payload can fail for one reason only. The foreign one has the higher version 0.9.0, so
    // its signer decides; the other has the right signer and a higher build, 9 against 5, so 0.4.0
    // being below 0.5.0 decides.
    const std::vector<Case> cases = {
        {"another build's archive",
         {"0.9.0", "9", &*foreign, foreignAnchor.publicKey().hex(), "TEAMBBBBB2"},
         false,
         "untrusted payload: .Quorvi.app.staging-"},
        {"a lower version",
         {"0.4.0", "9", &*own, anchor.publicKey().hex(), "TEAMAAAAA1"},
         false,
         "downgrade refused: the installed Quorvi is 0.5.0 (build 5), this one 0.4.0 (build 9)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(src);
        makeReleaseApp(src, c.payload);
        auto copied = Installer(setup()).copyWithAdmin(src, dest);
        ASSERT_FALSE(copied);
        EXPECT_TRUE(copied.error().starts_with(c.reason)) << copied.error();
        // The snapshot includes hidden entries, so a staging folder left by the refused step would
        // show up here as well.
        EXPECT_EQ(snapshot(dir / "Applications"), before);
    }
    // The same lower version is taken when allowed.
    auto downgrading = setup();
    // The source is still the loop's last payload, 0.4.0, so the cases must end with the lower
    // version for this check to mean anything.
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
    // 126 and 127 are pkexec's own statuses for a dismissed dialog and a missing authorisation.
    // For other failures the last line of the error output becomes the reason, so "first" is
    // dropped, and with no output the status number is given.
    const std::vector<Case> cases = {
        {"no pkexec", "",
         "The administrator step needs pkexec (polkit), which is not installed here "
         "(sudo apt-get install pkexec)."},
        {"dismissed", "#!/bin/sh\nexit 126\n", "The administrator password request was dismissed."},
        {"not authorised", "#!/bin/sh\nexit 127\n",
         "polkit did not authorise the administrator step (no authentication agent, or a wrong password)."},
        {"the program's reason",
         "#!/bin/sh\necho first >&2\necho 'staging failed: copy failed: x: No space' >&2\nexit 1\n",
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

// The privileged program itself (as pkexec runs the package's copy) SIGKILLed at 30 random
// moments: the destination is the whole old or the whole new bundle every time, and the
// next run clears what the kills left. (Each step boundary is AtomicInstallTest's.)
TEST_F(PrivilegedInstallTest, TheProgramKilledAtRandomLeavesTheWholeOldOrTheWholeNewBundle) {
    const fs::path src = dir / "image/Quorvi.app";
    // A pristine copy outside Applications, from which the destination is restored before every
    // kill.
    const fs::path old = dir / "old/Quorvi.app";
    const fs::path dest = dir / "Applications/Quorvi.app";
    makeReleaseApp(old, versioned("0.1.0", "1"));
    makeReleaseApp(src, versioned("0.2.0", "2"));
    // Some weight, so that a kill can land inside the copy.
    for (int i = 0; i < 40; ++i) {
        // 40 files of 65,536 bytes come to 2.5 MiB a bundle. The letters differ between the two,
        // so a mixture of old and new files matches neither snapshot.
        writeFile(old / ("Contents/Resources/blob" + std::to_string(i)), std::string(1 << 16, 'o'));
        writeFile(src / ("Contents/Resources/blob" + std::to_string(i)), std::string(1 << 16, 'n'));
    }
    // The added files are not covered by the signature made earlier, so both bundles are signed
    // again before their snapshots are taken.
    fs::remove_all(old / "Contents/_CodeSignature");
    fs::remove_all(src / "Contents/_CodeSignature");
    ASSERT_TRUE(codesign::CodeSigner::sign(old, identity()).ok());
    ASSERT_TRUE(codesign::CodeSigner::sign(src, identity()).ok());
    const auto oldSnapshot = snapshot(old), newSnapshot = snapshot(src);
    const std::string program = test::builtProgram("quorvi-install-privileged");
    // Kills spread over one whole run's time and half as long again.
    const auto started = std::chrono::steady_clock::now();
    auto timing =
        sys::ProcessSpawner::runAndWait({program, src.string(), (dir / "timing/Quorvi.app").string()}, 60s);
    ASSERT_TRUE(timing && timing->exitStatus == 0);
    const auto whole =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    std::mt19937 random(std::random_device{}());
    int asNew = 0, asOld = 0;
    for (int i = 0; i < 30; ++i) {
        // Only the bundle is reset. Hidden leftovers of earlier kills stay in Applications, so the
        // following runs have to cope with them.
        fs::remove_all(dest);
        fs::copy(old, dest, fs::copy_options::recursive);
        auto child = sys::ProcessSpawner::spawn({program, "--allow-downgrade", src.string(), dest.string()});
        ASSERT_TRUE(child) << child.error();
        // If a whole run takes 200 ms, delays range from 0 to 300 ms. About a third then fall
        // after the expected end, which lets the new bundle turn up as well as the old.
        const long delay = std::uniform_int_distribution<long>(0, whole.count() * 3 / 2)(random);
        std::this_thread::sleep_for(std::chrono::microseconds(delay));
        child->kill();
        // Waits for the process to be gone, so that the snapshot is not taken while it could still
        // be writing.
        child->waitFor(10s);
        const auto now = snapshot(dest);
        ASSERT_TRUE(now == oldSnapshot || now == newSnapshot) << "run " << i;
        (now == newSnapshot ? asNew : asOld)++;
    }
    std::cout << "quorvi-install-privileged (" << whole.count() / 1000
              << " ms a run) killed 30 times: " << asNew << " × the new bundle, " << asOld
              << " × the old one\n";
    // The last kill may have left either bundle, so this run is an upgrade or a reinstall of the
    // same version. It must succeed in both cases, without the downgrade option.
    auto finished = sys::ProcessSpawner::runAndWait({program, src.string(), dest.string()}, 60s);
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->exitStatus, 0) << finished->standardError;
    EXPECT_EQ(snapshot(dest), newSnapshot);
    EXPECT_TRUE(hiddenEntries(dir / "Applications").empty());
}
