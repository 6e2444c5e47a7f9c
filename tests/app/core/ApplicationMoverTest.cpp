// Moving the bundle into the Applications folder: the ordinary copy, and the privileged
// command run by a pkexec double on PATH that really executes it with /bin/sh (and one that
// exits 126 as a dismissed password prompt does).
#include "app/core/ApplicationMover.h"
#include "platform/log/MemorySink.h"
#include "platform/sys/ProcessSpawner.h"
#include "tests/support/EnvScope.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/xattr.h>

namespace qv::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = ApplicationMover::Outcome::Kind;

// A file that cannot be opened reads as empty text, so a comparison with expected content fails
// instead of throwing.
std::string readFile(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream closes at the end of its statement, so the text is complete before the file
// becomes executable (mode 0750).
void writeExecutable(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

class ApplicationMoverTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here makes the test framework skip the test body, so nothing runs
        // without a temporary folder.
        ASSERT_TRUE(temp_.ok());
        // A source folder whose name holds every character a shell would act on.
        source_ = dir_ / "Down loads/it's \"odd\" \\ $HOME `x` ; rm -rf ~ %d/Quorvi.app";
        writeExecutable(source_ / "Contents/MacOS/QuorviMac", "#!/bin/sh\nexit 0\n");
        std::ofstream(source_ / "Contents/Info.plist") << "<plist/>";
        fs::create_directories(source_ / "Contents/Resources");
        // The link is relative, so a copy that follows it or rewrites its target shows up in
        // expectExactCopy().
        fs::create_symlink("../MacOS/QuorviMac", source_ / "Contents/Resources/link");
        // Mode 0440 is unlike what a newly created file normally gets, so a copy that drops
        // permissions is noticed.
        fs::permissions(source_ / "Contents/Info.plist", fs::perms::owner_read | fs::perms::group_read);
        destination_ = dir_ / "Appli cations/Quorvi.app";
    }

    // Puts test doubles first on PATH: a cp that refuses (as in a folder the user may not
    // write) and the given pkexec.
    void refuseOrdinaryCopy(const std::string& pkexecScript) {
        writeExecutable(dir_ / "bin/cp", "#!/bin/sh\necho \"cp: cannot create directory: Permission denied\" >&2\nexit 1\n");
        writeExecutable(dir_ / "bin/pkexec", pkexecScript);
        pkexec_.emplace("QUORVI_PKEXEC", (dir_ / "bin/pkexec").string());
        const char* path = std::getenv("PATH");
        setPath((dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
    }

    void expectExactCopy() {
        EXPECT_EQ(readFile(destination_ / "Contents/MacOS/QuorviMac"), "#!/bin/sh\nexit 0\n");
        EXPECT_EQ(fs::status(destination_ / "Contents/MacOS/QuorviMac").permissions(),
                  fs::status(source_ / "Contents/MacOS/QuorviMac").permissions());
        EXPECT_EQ(fs::status(destination_ / "Contents/Info.plist").permissions(),
                  fs::perms::owner_read | fs::perms::group_read);
        EXPECT_TRUE(fs::is_symlink(destination_ / "Contents/Resources/link"));
        EXPECT_EQ(fs::read_symlink(destination_ / "Contents/Resources/link"), "../MacOS/QuorviMac");
        // A leftover here would mean the new bundle was merged into the old one instead of
        // replacing it.
        EXPECT_FALSE(fs::exists(destination_ / "stale"));
    }

    // Puts $PATH to `value` until the test ends.
    void setPath(const std::string& value) {
        path_.reset();
        path_.emplace("PATH", value);
    }

    qv::test::TempDir temp_{"quorvi-mover"};
    const fs::path dir_ = temp_.path();
    fs::path source_, destination_;
    std::optional<qv::test::EnvScope> path_;
    // No pkexec unless a test puts its stand-in there (never the machine's own).
    std::optional<qv::test::EnvScope> pkexec_{std::in_place, "QUORVI_PKEXEC", "/nonexistent/pkexec"};
    log::Logger log_{"com.lantrel.QuorviMac", "app"};
};

TEST_F(ApplicationMoverTest, CopiesTheExactBundleAndReplacesAStaleCopy) {
    fs::create_directories(destination_ / "stale");
    // Not every file system takes user attributes; where setting one fails, the check at the end
    // is left out.
    bool xattrs = ::setxattr(source_.c_str(), "user.quarantine", "1", 1, 0) == 0;
    auto outcome = ApplicationMover::copy(source_, destination_, log_);
    ASSERT_EQ(outcome.kind, Kind::copied) << outcome.reason;
    expectExactCopy();
    if (xattrs) {
        // With size 0, getxattr returns the value's length if the attribute exists, so a negative
        // result means the copy does not carry it.
        EXPECT_LT(::getxattr(destination_.c_str(), "user.quarantine", nullptr, 0), 0);
    }
}

TEST_F(ApplicationMoverTest, TheSameBundleIsNotCopied) {
    // Names the same folder with a different spelling, so comparing the two paths as plain text
    // would not be enough.
    auto outcome = ApplicationMover::copy(source_, source_ / "." / "", log_);
    EXPECT_EQ(outcome.kind, Kind::alreadyThere);
    fs::create_directories(dir_ / "Apps");
    fs::create_directory_symlink(source_, dir_ / "Apps/Quorvi.app");
    EXPECT_EQ(ApplicationMover::copy(source_, dir_ / "Apps/Quorvi.app", log_).kind, Kind::alreadyThere)
        << "a link to the running bundle is the running bundle: removing it first would lose it";
    EXPECT_TRUE(fs::exists(source_ / "Contents/MacOS/QuorviMac"));
}

TEST_F(ApplicationMoverTest, RefusedCopyFallsBackToThePrivilegedCommand) {
    // Stands before the copy so that the message logged during it can be counted below.
    log::MemorySink sink;
    // Runs the command exactly as pkexec would: /bin/sh -c COMMAND, as the given user's shell.
    refuseOrdinaryCopy("#!/bin/sh\necho \"$@\" > \"" + (dir_ / "pkexec-args").string() +
                       "\"\nexport PATH=/usr/bin:/bin\nexec \"$@\"\n");
    // An old bundle is in place here too, so the privileged command must replace it just as the
    // ordinary copy does.
    fs::create_directories(destination_ / "stale");
    auto outcome = ApplicationMover::copy(source_, destination_, log_);
    ASSERT_EQ(outcome.kind, Kind::copied) << outcome.reason;
    expectExactCopy();
    EXPECT_EQ(sink.count("QuorviMac: copy to " + destination_.parent_path().string() +
                         " failed (cp: cannot create directory: Permission denied) — trying with admin"),
              1);
    // The double's echo joined its arguments with spaces; rfind from position 0 matches only at
    // the start, so this tests for a prefix.
    EXPECT_EQ(readFile(dir_ / "pkexec-args").rfind("/bin/sh -c ", 0), 0u);
    EXPECT_FALSE(fs::exists(fs::path(std::getenv("HOME") ? std::getenv("HOME") : "/nonexistent") / "x"));
}

TEST_F(ApplicationMoverTest, PrivilegedCommandCreatesAMissingApplicationsFolder) {
    // The double resets PATH before running the command; otherwise the refusing cp, first on PATH,
    // would be found again.
    refuseOrdinaryCopy("#!/bin/sh\nexport PATH=/usr/bin:/bin\nexec \"$@\"\n");
    // Two folder levels above the bundle are absent, so creating just the last one would not be
    // enough.
    destination_ = dir_ / "new folder/Applications/Quorvi.app";
    auto outcome = ApplicationMover::copy(source_, destination_, log_);
    ASSERT_EQ(outcome.kind, Kind::copied) << outcome.reason;
    expectExactCopy();
}

TEST_F(ApplicationMoverTest, DismissedPasswordPromptFailsWithItsReasonAndChangesNothing) {
    struct Case {
        std::string script;
        std::string reason;
    };
    // Covers the order in which a reason is chosen: text on pkexec's error output wins, a silent
    // 126 reads as a dismissed prompt, and another silent status is reported by its number, here
    // 3.
    const std::vector<Case> cases = {
        {"#!/bin/sh\necho 'Error executing command as another user: Request dismissed' >&2\nexit 126\n",
         "Error executing command as another user: Request dismissed"},
        {"#!/bin/sh\nexit 126\n", "The administrator password request was dismissed."},
        {"#!/bin/sh\nexit 3\n", "The privileged copy failed with status 3."},
    };
    // The cases can share one fixture because each must leave the destination absent and the
    // source in place, which is the state the next one starts from.
    for (const auto& c : cases) {
        refuseOrdinaryCopy(c.script);
        auto outcome = ApplicationMover::copy(source_, destination_, log_);
        EXPECT_EQ(outcome.kind, Kind::failed);
        EXPECT_EQ(outcome.reason, c.reason);
        EXPECT_FALSE(fs::exists(destination_));
        EXPECT_TRUE(fs::exists(source_ / "Contents/MacOS/QuorviMac"));
    }
}

TEST_F(ApplicationMoverTest, WithoutPkexecTheCopyErrorIsTheReason) {
    writeExecutable(dir_ / "bin/cp", "#!/bin/sh\necho 'cp: Permission denied' >&2\nexit 1\n");
    // PATH holds only the folder with the cp double, so no pkexec can be found. The script still
    // runs, since it names /bin/sh in full and uses only echo and exit, which the shell has built
    // in.
    setPath((dir_ / "bin").string());
    auto outcome = ApplicationMover::copy(source_, destination_, log_);
    EXPECT_EQ(outcome.kind, Kind::failed);
    // The reason is cp's own error text without the line end that echo added.
    EXPECT_EQ(outcome.reason, "cp: Permission denied");
}

TEST_F(ApplicationMoverTest, TheCopyGetsAMenuEntryWithTheBundlesIconThatTheDesktopAccepts) {
    std::ofstream(source_ / "Contents/Resources/MenuBarIcon.svg") << "<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n";
    std::ofstream(source_ / "Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>CFBundleExecutable</key>"
           "<string>QuorviMac</string></dict></plist>\n";
    ASSERT_EQ(ApplicationMover::copy(source_, destination_, log_).kind, Kind::copied);
    auto entry = ApplicationMover::registerEntry(destination_, dir_ / "applications");
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_EQ(*entry, dir_ / "applications/com.lantrel.QuorviMac.desktop");
    const std::string text = readFile(*entry);
    EXPECT_NE(text.find("\nIcon=" + destination_.string() + "/Contents/Resources/MenuBarIcon.svg\n"), std::string::npos)
        << text;
    if (!fs::exists("/usr/bin/desktop-file-validate")) GTEST_SKIP() << "no desktop-file-validate";
    auto validate = sys::ProcessSpawner::runAndWait({"/usr/bin/desktop-file-validate", entry->string()}, 30s);
    ASSERT_TRUE(validate);
    EXPECT_EQ(validate->exitStatus, 0) << validate->standardOutput << validate->standardError;
    EXPECT_EQ(validate->standardOutput + validate->standardError, "") << text;
}

} // namespace
} // namespace qv::core
