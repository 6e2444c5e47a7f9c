// The privileged install command, run for real by /bin/sh (as the admin command's pkexec
// would run it), with paths that a shell would read as code if they were not quoted.
#include "installer/AdminCommand.h"
#include "installer/AtomicInstall.h"
#include "installer/Installer.h"
#include "platform/sys/ProcessSpawner.h"
#include "platform/sys/ShellQuote.h"

#include "tests/installer/InstallerTestSupport.h"

#include "tests/support/ChildProgram.h"
#include <gtest/gtest.h>

#include <cstdlib>

using namespace qv::installer;
using namespace qv::installer::testing;
using namespace std::chrono_literals;

namespace {

// The shell runs this built program itself, so the signature step in each command is a real check
// of the staged files. The one exception wraps it in a script that still calls it first.
const fs::path kCodesign = fs::path(qv::test::builtProgram("quorvi-codesign"));

// Names that break out of a careless quoting: each would run `touch PWNED` or split a word.
const std::vector<std::string> kHostileNames = {
    "it's here",
    "say \"hi\" there",
    "$(touch PWNED)",
    "`touch PWNED`",
    "back\\slash \\' mix",
    "semi; touch PWNED; '",
    "'\"$(touch PWNED)\"'",
};

// An empty status means the shell never ran. It compares unequal to 0, so a test that expects a
// failure would be satisfied by it; runShell therefore records its own test failure in that case.
struct ShellRun {
    std::optional<int> status;
    std::string err;
};

// The command travels as one argument after -c, so /bin/sh is the only thing that parses it. The
// working directory matters too: an injected `touch PWNED` uses a relative name, so the file lands
// in the folder that the tests search afterwards.
ShellRun runShell(const std::string& command, const fs::path& workingDirectory) {
    qv::sys::SpawnOptions options;
    options.workingDirectory = workingDirectory;
    auto run = qv::sys::ProcessSpawner::runAndWait({"/bin/sh", "-c", command}, 60s, options);
    EXPECT_TRUE(run.ok()) << run.error();
    // Without a result there is nothing to read, and the expectation above has already marked the
    // test as failed.
    if (!run) return {};
    return {run->exitStatus, run->standardError};
}

// Compares the whole last path component, not a part of it. That matters because the hostile
// folder names contain the word themselves: a folder called "$(touch PWNED)" is no match, while a
// file called "PWNED" is.
bool anyFileNamed(const fs::path& folder, const std::string& name) {
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.path().filename() == name) return true;
    return false;
}

} // namespace

TEST(AdminShellCommandTest, CopiesExactlyTheQuotedSourceAndRunsNothingElse) {
    for (const auto& name : kHostileNames) {
        // Both states are needed, since an existing copy has to be set aside before the new one
        // moves in, which brings one more quoted path into play.
        for (bool destExists : {false, true}) {
            SCOPED_TRACE(name + (destExists ? " over a previous copy" : " into an empty folder"));
            TempDir dir;
            // None of the names holds a slash, so each makes exactly one folder. It goes into the
            // source path here and the destination folder below, so the staging and set-aside
            // paths beside the destination carry it as well.
            const fs::path src = dir / name / "Quorvi.app";
            const fs::path apps = dir / ("Apps " + name);
            const fs::path dest = apps / "Quorvi.app";
            fs::create_directories(apps);
            makeSignedApp(src, "2");
            // The old copy has another version than the source, so the snapshot comparison cannot
            // pass if the old one is simply left in place.
            if (destExists) makeSignedApp(dest, "1");

            const std::string tag = AtomicInstall::newTag();
            const ShellRun run = runShell(AtomicInstall::adminShellCommand(src, dest, tag, kCodesign), dir.path());
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(snapshot(dest), snapshot(src));
            // Staging and set-aside names start with a dot. An empty list shows that both were
            // removed after the move.
            EXPECT_TRUE(hiddenEntries(apps).empty());
            EXPECT_FALSE(anyFileNamed(dir.path(), "PWNED"));
        }
    }
}

TEST(AdminShellCommandTest, AnUntrustedCopyNeverReachesTheDestination) {
    TempDir dir;
    const fs::path src = dir / "image's/Quorvi.app";
    const fs::path apps = dir / "Applications";
    fs::create_directories(apps);
    makeSignedApp(src, "2");
    makeSignedApp(apps / "Quorvi.app", "1");
    // The byte changes after signing, so the bundle still looks complete but no longer matches its
    // signature. Copying it succeeds and the check of the staged copy is what has to stop it.
    flipByte(src / "Contents/Resources/notes.txt");
    const auto before = snapshot(apps);

    const ShellRun run =
        runShell(AtomicInstall::adminShellCommand(src, apps / "Quorvi.app", AtomicInstall::newTag(), kCodesign),
                 dir.path());
    EXPECT_NE(run.status, 0);
    // The snapshot covers the whole folder, so it would show a replaced app as well as a staging
    // copy left behind.
    EXPECT_EQ(snapshot(apps), before);
}

TEST(AdminShellCommandTest, AFailedMoveIntoPlacePutsThePreviousCopyBack) {
    TempDir dir;
    const fs::path src = dir / "image/Quorvi.app";
    const fs::path apps = dir / "Applications";
    fs::create_directories(apps);
    makeSignedApp(src, "2");
    makeSignedApp(apps / "Quorvi.app", "1");
    const auto before = snapshot(apps);
    // A signing command that verifies, then loses the staged copy: the move into place fails.
    const fs::path losing = dir / "codesign-then-lose";
    // The script passes its arguments on and keeps the real program's failure status. The empty
    // loop leaves the last argument in $last, which must be the staged app for this test to work:
    // with arguments `--verify ... /x/.Quorvi.app.staging-T`, that path is removed. The next step
    // then has nothing to move.
    writeExecutable(losing, "#!/bin/sh\n'" + kCodesign.string() +
                                "' \"$@\" || exit $?\nfor last; do :; done\nrm -rf \"$last\"\n");

    const ShellRun run =
        runShell(AtomicInstall::adminShellCommand(src, apps / "Quorvi.app", AtomicInstall::newTag(), losing),
                 dir.path());
    EXPECT_NE(run.status, 0);
    // Version 1 has to be back under its own name, with no set-aside copy remaining beside it.
    EXPECT_EQ(snapshot(apps), before);
}

TEST(AdminShellCommandTest, TheCommandHasTheFixedShapeWithEveryPathQuoted) {
    // A single quote cannot be escaped inside single quotes. The word is closed after `it`, an
    // escaped quote follows, and a new quoted part holds `s`.
    EXPECT_EQ(qv::sys::ShellQuote::word("it's"), "'it'\\''s'");
    // Dollar signs, double quotes and backslashes mean nothing to the shell inside single quotes,
    // so they pass through unchanged.
    EXPECT_EQ(qv::sys::ShellQuote::word("$(x) \"y\" \\z"), "'$(x) \"y\" \\z'");
    const std::string command =
        AtomicInstall::adminShellCommand("/m/Quorvi.app", "/Applications/Quorvi.app", "T", "/b/quorvi-codesign");
    // Searching backwards from position 0 can only match at the start, so a result of 0 means the
    // command begins with this text. The && makes the signature check depend on a successful copy.
    EXPECT_EQ(command.rfind("/bin/cp -a --no-preserve=ownership -T '/m/Quorvi.app' '/Applications/.Quorvi.app.staging-T'"
                            " && '/b/quorvi-codesign' --verify --strict --deep --all-architectures -R '=anchor apple "
                            "generic and identifier \"com.lantrel.QuorviMac\" and certificate leaf[subject.OU] = \"",
                            0),
              0u)
        << command;
    // The status is saved in rc first because rm would overwrite $?. The semicolons let the
    // cleanup run after success and failure alike, and the command still reports the result of the
    // install.
    EXPECT_NE(command.find("; rc=$?; /bin/rm -rf '/Applications/.Quorvi.app.staging-T' "
                           "'/Applications/.Quorvi.app.old-T'; exit $rc"),
              std::string::npos)
        << command;
}

namespace {

// pkexec stand-ins on PATH: one that runs the command as pkexec would (after checking it was
// given /bin/sh -c and the command as one argument), one that is dismissed (126).
class AdminCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "bin");
        const char* path = std::getenv("PATH");
        savedPath = path ? path : "";
        ::setenv("PATH", ((dir / "bin").string() + ":" + savedPath).c_str(), 1);
    }
    // The environment belongs to the whole process, so the change must not reach the tests that
    // run after this one.
    void TearDown() override { ::setenv("PATH", savedPath.c_str(), 1); }

    // Every call appends its argument count before the body runs. The file thus tells both how
    // often pkexec was called and with how many arguments.
    void standIn(const std::string& body) {
        writeExecutable(dir / "bin/pkexec", "#!/bin/sh\necho \"$#\" >> '" + (dir / "pkexec-calls").string() +
                                                "'\n" + body);
    }
    InstallerSetup setup(const fs::path& apps) {
        InstallerSetup s;
        s.installerBundle = dir / "image/Install Quorvi.app";
        s.applicationsFolder = apps;
        s.logFile = dir / "state/Quorvi/Quorvi-Install.log";
        s.codesignProgram = kCodesign;
        return s;
    }

    TempDir dir;
    std::string savedPath;
};

} // namespace

TEST_F(AdminCommandTest, ThePrivilegedCopyRunsThroughPkexecWithTheCommandAsOneArgument) {
    // A wrong argument shape ends with 99 instead of running anything. With the right one, exec
    // hands the process to the shell, so the command's own status becomes that of pkexec.
    standIn("[ \"$#\" = 3 ] && [ \"$1\" = /bin/sh ] && [ \"$2\" = -c ] || exit 99\nexec /bin/sh -c \"$3\"\n");
    const fs::path src = dir / "$(touch PWNED) it's/Quorvi.app";
    const fs::path apps = dir / "Applications";
    fs::create_directories(apps);
    makeSignedApp(src, "2");
    makeSignedApp(apps / "Quorvi.app", "1");

    Installer installer(setup(apps));
    EXPECT_TRUE(installer.copyWithAdmin(src, apps / "Quorvi.app"));
    // One line means one call; the 3 stands for the shell, -c and the unsplit command.
    EXPECT_EQ(readFile(dir / "pkexec-calls"), "3\n");
    EXPECT_EQ(snapshot(apps / "Quorvi.app"), snapshot(src));
    EXPECT_TRUE(hiddenEntries(apps).empty());
    EXPECT_FALSE(anyFileNamed(dir.path(), "PWNED"));
}

TEST_F(AdminCommandTest, ADismissedPasswordPromptFailsAndLeavesTheFolderAlone) {
    standIn("exit 126\n");
    const fs::path src = dir / "image/Quorvi.app";
    const fs::path apps = dir / "Applications";
    fs::create_directories(apps);
    makeSignedApp(src, "2");
    makeSignedApp(apps / "Quorvi.app", "1");
    const auto before = snapshot(apps);

    Installer installer(setup(apps));
    EXPECT_FALSE(installer.copyWithAdmin(src, apps / "Quorvi.app"));
    EXPECT_EQ(snapshot(apps), before);
    const std::string log = readFile(dir / "state/Quorvi/Quorvi-Install.log");
    // The leading bracket ties the text to the start of a message, directly after its time.
    EXPECT_NE(log.find("] pkexec error: exit status 126\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] copyWithAdmin pkexec failed\n"), std::string::npos) << log;

    // Called directly, a dismissed prompt counts as started but not succeeded, which keeps it
    // apart from a program that could not be run at all.
    const auto outcome = AdminCommand("pkexec").run("true");
    EXPECT_TRUE(outcome.started);
    EXPECT_EQ(outcome.exitStatus, 126);
    EXPECT_FALSE(outcome.succeeded());
}
