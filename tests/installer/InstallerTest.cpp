// The installer's whole flow in this process, with a signed stand-in Quorvi.app beside a
// stand-in installer bundle, checked through its outcome, its log file and the folders.
#include "installer/Installer.h"
#include "installer/PayloadVerifier.h"
#include "platform/codesign/BuildSigning.h"
#include "platform/sys/UserDefaults.h"

#include "tests/installer/InstallerTestSupport.h"
#include "tests/support/Eventually.h"

#include "tests/support/ChildProgram.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <regex>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>

using namespace qv::installer;
using namespace qv::installer::testing;
using namespace std::chrono_literals;

namespace {

class InstallerTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "runtime");
        // The XDG base directory specification wants the runtime folder to be accessible to its
        // owner only. replace sets exactly 0700, whatever the umask left for group and others.
        fs::permissions(dir / "runtime", fs::perms::owner_all, fs::perm_options::replace);
        fs::create_directories(dir / "image/Install Quorvi.app/Contents/MacOS");
        fs::create_directories(dir / "Applications");
    }
    // Returns a fresh value on each call, so a test can build a second Installer that finds what
    // the first one left in the tree.
    InstallerSetup setup() {
        InstallerSetup s;
        s.installerBundle = dir / "image/Install Quorvi.app";
        s.applicationsFolder = dir / "Applications";
        s.logFile = dir / "state/Quorvi/Quorvi-Install.log";
        s.defaultsProgram = fs::path(qv::test::builtProgram("quorvi-defaults"));
        s.desktopEntryFolder = dir / "data/applications";
        // Nothing here creates this file, so an install that fell back to the administrator step
        // would have no program to run and could not pass for a plain one.
        s.adminProgram = dir / "pkexec-never";
        s.autostartFolder = dir / "config/autostart";
        // Absent unless a test writes it. Only the opener fallback test does.
        s.opener = dir / "bin/xdg-open";
        return s;
    }
    // The payload's program notes that it was started.
    std::string launchRecorder() const {
        // The path is single-quoted so that spaces in it reach the shell intact. A quote character
        // in the path would end the quoting early.
        return "#!/bin/sh\necho started > '" + (dir / "launched").string() + "'\n";
    }
    // Splits the log into messages without their times, so that tests can compare exact text and
    // order.
    std::vector<std::string> logMessages() const {
        std::vector<std::string> messages;
        std::istringstream in(readFile(dir / "state/Quorvi/Quorvi-Install.log"));
        // The match must cover the whole line, and its one group holds what follows the time and a
        // single space. Being static, the pattern is compiled once for all calls.
        static const std::regex line(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\] (.*))");
        // A message may hold line breaks: a line without the time goes on the one before.
        for (std::string l; std::getline(in, l);) {
            // A logged "FAIL: a", empty line, "b" arrives as three lines. The first matches, the
            // empty one adds a bare line break and the last adds a break and "b", which restores
            // the original text.
            std::smatch m;
            if (std::regex_match(l, m, line))
                messages.push_back(m[1]);
            else if (!messages.empty())
                messages.back() += "\n" + l;
            else
                ADD_FAILURE() << "log starts without a time: " << l;
        }
        return messages;
    }

    // Declared before the two scopes because members are initialised in this order and both values
    // are paths inside it. Destruction runs in reverse, so the folder outlives both scopes.
    TempDir dir;
    EnvScope runtime_{"XDG_RUNTIME_DIR", (dir / "runtime").string()};
    EnvScope config_{"XDG_CONFIG_HOME", (dir / "config").string()};
};

} // namespace

// The plist written here has a build number but no short version, which is why the log says "build
// 2" and the alert "Quorvi 2".
TEST_F(InstallerTest, InstallsVerifiesRegistersClearsThePlacementAndLaunches) {
    const fs::path src = dir / "image/Quorvi.app";
    const fs::path dest = dir / "Applications/Quorvi.app";
    makeSignedApp(src, "2", launchRecorder());
    {
        // Seeds the three placement keys that the install must clear and one unrelated key that it
        // must keep. The block ends this handle before the installer runs.
        auto defaults = qv::sys::UserDefaults::open("com.lantrel.QuorviMac");
        ASSERT_TRUE(defaults.ok());
        (*defaults)->setString("PreviewWindowFrame", "{{1, 2}, {3, 4}}");
        (*defaults)->setBool("PreviewWindowFrameClampMigration_v1", true);
        (*defaults)->setBool("PreviewWindowFrameClampMigration_v2", true);
        (*defaults)->setBool("PreviewAlwaysOnTop", true);
    }

    Installer installer(setup());
    const InstallOutcome outcome = installer.run();
    ASSERT_TRUE(outcome.succeeded) << outcome.informativeText;
    EXPECT_EQ(outcome.exitStatus(), 0);
    EXPECT_EQ(outcome.messageText, "Quorvi Installed");
    EXPECT_EQ(outcome.informativeText, "Quorvi 2 was copied to Applications and launched.\n\nDestination:\n" +
                                           dest.string() + "\n\n" + Installer::camerasHint());

    const auto messages = logMessages();
    // The order is part of the check: the source signature is accepted before anything is quit or
    // copied, and the defaults are cleared only once the installed copy has been verified.
    const std::vector<std::string> expected = {
        "source=" + src.string() + " version=build 2",
        "source signature OK (" + PayloadVerifier::requirementText() + ")",
        "quitting running Quorvi (if any)",
        "staged install src→dest",
        "moved staged copy into " + dest.string(),
        "staged install OK (no admin)",
        "verify destVersion=2 expected=2",
        "verify OK Quorvi 2 → " + dest.string(),
        "clearing PreviewWindowFrame defaults",
        "SUCCESS dest=" + dest.string() + " version=2",
    };
    // The extra message is the start banner, matched by pattern because it holds a time. Asserting
    // the size first keeps the indexing in the loop below within bounds.
    ASSERT_EQ(messages.size(), expected.size() + 1) << readFile(installer.log().file());
    EXPECT_TRUE(std::regex_match(messages[0], std::regex(R"(==== Install Quorvi start \S+Z ====)")))
        << messages[0];
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(messages[i + 1], expected[i]);

    // Equal snapshots show that names, contents and links came across whole. The hidden-entry
    // check then shows that no staging folder stayed beside the bundle.
    EXPECT_EQ(snapshot(dest), snapshot(src));
    EXPECT_TRUE(hiddenEntries(dir / "Applications").empty());
    EXPECT_EQ(
        readFile(dir / "data/applications/com.lantrel.QuorviMac.desktop"),
        "[Desktop Entry]\nType=Application\nName=Quorvi\nComment=iPhone as a camera\nExec=" + dest.string() +
            "/Contents/MacOS/QuorviMac\nCategories=AudioVideo;Video;\nStartupNotify=false\n");
    // Opened anew, so the values come from the state after the install and not through the handle
    // that seeded them.
    auto defaults = qv::sys::UserDefaults::open("com.lantrel.QuorviMac");
    ASSERT_TRUE(defaults.ok());
    EXPECT_FALSE((*defaults)->value("PreviewWindowFrame").has_value());
    EXPECT_FALSE((*defaults)->value("PreviewWindowFrameClampMigration_v1").has_value());
    EXPECT_FALSE((*defaults)->value("PreviewWindowFrameClampMigration_v2").has_value());
    EXPECT_EQ((*defaults)->boolValue("PreviewAlwaysOnTop"), true);
    // The launched script runs on its own and may not have written yet when run() returns. The
    // shell also creates the file before echo fills it, so the content is polled, not mere
    // existence.
    EXPECT_TRUE(qv::test::eventually([&] { return readFile(dir / "launched") == "started\n"; }, 10s));
}

TEST_F(InstallerTest, TheSuccessAlertSaysWhereTheCamerasAppearAndShowsTheShortVersion) {
    const fs::path src = dir / "image/Quorvi.app";
    makeSignedApp(src, "3");
    // The short version is what users see ("0.1.0"), not the build number.
    std::string info = readFile(src / "Contents/Info.plist");
    // A replace of length zero inserts the new pair just before the build number's key. That key
    // is there because makeSignedApp was given a version that is not empty; without it find would
    // return npos and replace would throw.
    info.replace(info.find("<key>CFBundleVersion</key>"), 0,
                 "<key>CFBundleShortVersionString</key><string>0.1.0</string>");
    writeFile(src / "Contents/Info.plist", info);
    // Editing Info.plist after signing breaks the seal, so the bundle is signed again. The nested
    // extension was not touched and keeps its signature.
    qv::installer::testing::resign(src);
    // The first pass installs into an empty folder and the second replaces that copy with the same
    // version. Both must end with the same alert.
    for (int run = 0; run < 2; ++run) {
        const auto outcome = Installer(setup()).run();
        ASSERT_TRUE(outcome.succeeded) << outcome.informativeText;
        EXPECT_TRUE(outcome.informativeText.starts_with("Quorvi 0.1.0 was copied"))
            << outcome.informativeText;
        EXPECT_TRUE(outcome.informativeText.ends_with("PipeWire (browsers, OBS, GStreamer) and, where the "
                                                      "v4l2loopback module is loaded, as video devices "
                                                      "(/dev/video*)."))
            << outcome.informativeText;
        for (const char* macOnly : {"macOS", "System Settings", "DMG", "disk image"})
            EXPECT_EQ(outcome.informativeText.find(macOnly), std::string::npos) << macOnly;
    }
    const auto messages = logMessages();
    // Only the second pass has a copy to replace, so exactly one swap is expected. Two would mean
    // that the first pass took an empty folder for an upgrade.
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         "swapped staged copy into " + (dir / "Applications/Quorvi.app").string() +
                             "; removing previous copy"),
              1);
    // Here the version has both parts, the short one and the build in brackets, since the plist
    // now holds both keys.
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "installed 0.1.0 (build 3), same signer (team " +
                            qv::codesign::BuildSigning::teamIdentifier() + ")"),
              messages.end());
}

// SetUp makes the installer's bundle but no payload, so the run must stop at the search for it.
TEST_F(InstallerTest, WithoutQuorviAppBesideItNamesTheExpectedPath) {
    Installer installer(setup());
    const auto outcome = installer.run();
    const std::string description =
        "Quorvi.app was not found next to this installer.\n\nExpected:\n" +
        (dir / "image/Quorvi.app").string() +
        "\n\nKeep both in the folder the archive was unpacked into and try again.";
    EXPECT_FALSE(outcome.succeeded);
    EXPECT_EQ(outcome.exitStatus(), 1);
    EXPECT_EQ(outcome.messageText, "Quorvi Install Failed");
    // The alert is the description with the log's path added, while the log gets the description
    // alone behind "FAIL: ".
    EXPECT_EQ(outcome.informativeText,
              description + "\n\nLog: " + (dir / "state/Quorvi/Quorvi-Install.log").string());
    const auto messages = logMessages();
    // Just the start banner and the failure: no signature check, quit or copy was logged in
    // between.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1], "FAIL: " + description);
}

// The payload's identity comes from the build's own anchor but for another team, so the signer's
// team is what differs and a match on the anchor alone would not refuse it.
TEST_F(InstallerTest, AnUntrustedPayloadIsRefusedBeforeAnythingElse) {
    const fs::path src = dir / "image/Quorvi.app";
    makeSignedApp(src, "2", "#!/bin/sh\nexit 0\n", "OTHERTEAM9");
    makeSignedApp(dir / "Applications/Quorvi.app", "1");
    // Taken with version 1 already in place, so the later comparison proves that the existing copy
    // survived the refusal.
    const auto before = snapshot(dir / "Applications");

    const auto outcome = Installer(setup()).run();
    EXPECT_FALSE(outcome.succeeded);
    // The dot does not match a line break in this regex grammar, so the breaks between paragraphs
    // are spelled out and each ".*" stays within its own line.
    EXPECT_TRUE(std::regex_match(
        outcome.informativeText,
        std::regex(R"(This Quorvi\.app is not signed by Quorvi's developer .* Nothing was )"
                   R"(installed\.\n\nuntrusted payload: Quorvi\.app: .*\(-67050\)\n\nLog: .*)")))
        << outcome.informativeText;
    EXPECT_EQ(snapshot(dir / "Applications"), before);
    const auto messages = logMessages();
    // Cutting the alert at the log path leaves the very text that was logged. Its inner line
    // breaks compare equal because logMessages joins them again.
    EXPECT_EQ(messages.back(),
              "FAIL: " + outcome.informativeText.substr(0, outcome.informativeText.find("\n\nLog: ")));
    // A refused payload must not cost the user a running Quorvi, so the quit step must not have
    // been reached.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "quitting running Quorvi (if any)"), 0);
}

// Calls the verification directly on two bundles placed by hand, since a run would replace version
// 6 and the mismatch would never arise.
TEST_F(InstallerTest, VerificationReportsAMismatchedVersionWithBothPaths) {
    const fs::path src = dir / "image/Quorvi.app";
    makeSignedApp(src, "7");
    makeSignedApp(dir / "Applications/Quorvi.app", "6");
    Installer installer(setup());
    auto verified = installer.verifyInstalled("7", src);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().description(),
              "Install copy verification failed.\n\nVersion mismatch after copy.\nExpected: 7\n"
              "Got: 6\nSource: " +
                  src.string() + "\nDest: " + (dir / "Applications/Quorvi.app").string() +
                  "\nAnother copy may have been opened instead of this archive's installer.");
    // An unknown source version accepts whatever is installed.
    EXPECT_TRUE(installer.verifyInstalled("(unknown)", src));
    // A missing program, and a changed installed copy, fail with their own texts.
    flipByte(dir / "Applications/Quorvi.app/Contents/Resources/notes.txt");
    // The flip turns the leading "v" of notes.txt into "w" and leaves Info.plist alone. Version 6
    // still matches what is expected, so the broken signature is what gets reported.
    verified = installer.verifyInstalled("6", src);
    ASSERT_FALSE(verified);
    EXPECT_TRUE(verified.error().description().starts_with(
        "Install copy verification failed.\n\nInstalled copy "
        "failed signature verification: untrusted payload: "
        "the installed " +
        (dir / "Applications/Quorvi.app").string() + " does not verify under its own signer"))
        << verified.error().description();
    // notes.txt is still damaged at this point, so getting this message shows that the missing
    // program is reported ahead of the bad signature.
    fs::remove(dir / "Applications/Quorvi.app/Contents/MacOS/QuorviMac");
    EXPECT_EQ(installer.verifyInstalled("6", src).error().description(),
              "Install copy verification failed.\n\nBinary missing at " +
                  (dir / "Applications/Quorvi.app/Contents/MacOS/QuorviMac").string());
}

TEST(InstallerVersionTest, BundleVersionReadsCFBundleVersionOnlyAsText) {
    TempDir dir;
    fs::create_directories(dir / "A.app/Contents");
    writeFile(dir / "A.app/Contents/Info.plist", infoPlist("x", "y", "12.3"));
    EXPECT_EQ(Installer::bundleVersion(dir / "A.app"), "12.3");
    // With an empty version infoPlist leaves the key out altogether, so this is the case of an
    // absent key, not of an empty string.
    writeFile(dir / "A.app/Contents/Info.plist", infoPlist("x", "y", ""));
    EXPECT_FALSE(Installer::bundleVersion(dir / "A.app").has_value());
    // The key is present but holds an integer. It is not converted to "5"; the result is empty, as
    // it is for the missing bundle below.
    writeFile(dir / "A.app/Contents/Info.plist",
              "<plist version=\"1.0\"><dict><key>CFBundleVersion</key><integer>5</integer></dict></plist>");
    EXPECT_FALSE(Installer::bundleVersion(dir / "A.app").has_value());
    EXPECT_FALSE(Installer::bundleVersion(dir / "missing.app").has_value());
}

TEST_F(InstallerTest, AProgramThatCannotStartFallsBackToTheDesktopsOpener) {
    // The installed program cannot be started (not executable); xdg-open on the desktop entry
    // is tried then: its success is the installer's, its failure is a launch failure.
    fs::create_directories(dir / "bin");
    struct Case {
        std::string opener; // the xdg-open stand-in's script; empty: none on PATH
        std::string informativePattern;
    };
    // The first script exits 9 unless its first argument is the desktop entry, so success also
    // proves what was passed to it. Its pattern ends in "(.|\n)*" because the rest of that alert
    // spans several lines.
    const std::vector<Case> cases = {
        {"#!/bin/sh\n[ \"$1\" = '" + (dir / "data/applications/com.lantrel.QuorviMac.desktop").string() +
             "' ] || exit 9\nexit 0\n",
         "Quorvi 2 was copied to Applications and launched\\.\n\n(.|\n)*"},
        {"#!/bin/sh\nexit 3\n", "Quorvi was installed but failed to launch\\.\n\n.*QuorviMac.*\n\nOpen it "
                                "from the applications menu\\.\n\nLog: .*"},
        {"", ".*xdg-open.*\n\nLog: .*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opener);
        // The payload is rebuilt for each case, but Applications is not emptied, so the second and
        // third cases install over the copy from the one before.
        fs::remove_all(dir / "image/Quorvi.app");
        makeSignedApp(dir / "image/Quorvi.app", "2");
        // With no execute bit for anyone, even root cannot execute the file, so the direct launch
        // fails whoever runs the test.
        fs::permissions(dir / "image/Quorvi.app/Contents/MacOS/QuorviMac",
                        fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        // Clears the previous case's script, without which the last case would still find an
        // opener. Removing a file that does not exist is no error, as in the first case.
        fs::remove(dir / "bin/xdg-open");
        if (!c.opener.empty()) writeExecutable(dir / "bin/xdg-open", c.opener);
        const auto outcome = Installer(setup()).run();
        EXPECT_TRUE(std::regex_match(outcome.informativeText, std::regex(c.informativePattern)))
            << outcome.informativeText;
    }
}

// Any program of the user can hold an instance file locked (here this test, naming a
// `sleep`): the installer signals nobody but a signed Quorvi, and says so.
TEST_F(InstallerTest, AForeignProcessHoldingAnInstanceFileIsNotSignalled) {
    auto stranger = qv::sys::ProcessSpawner::spawn({"/bin/sleep", "30"});
    ASSERT_TRUE(stranger) << stranger.error();
    const fs::path instances = dir / "runtime/quorvi/instances";
    fs::create_directories(instances);
    fs::permissions(dir / "runtime/quorvi", fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(instances, fs::perms::owner_all, fs::perm_options::replace);
    // The process id is the name's last part, so a file ending in ".4321" points at process 4321,
    // here the sleep.
    const fs::path forged = instances / ("com.lantrel.QuorviMac." + std::to_string(stranger->pid()));
    // A flock belongs to the open file description, which forked children share. Close-on-exec
    // keeps programs started during the install from holding the lock on past the close below.
    const int fd = ::open(forged.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);

    makeSignedApp(dir / "image/Quorvi.app", "2");
    const auto outcome = Installer(setup()).run();
    EXPECT_TRUE(outcome.succeeded) << outcome.informativeText;
    // An empty result means that the sleep did not exit within 300 ms. It has to be checked before
    // the kill at the end of the test.
    EXPECT_FALSE(stranger->waitFor(300ms).has_value()); // still running: not signalled
    const auto messages = logMessages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const std::string& m) {
        return m.starts_with("not signalled (not a signed Quorvi program): pid " +
                             std::to_string(stranger->pid()) + ": ");
    })) << readFile(dir / "state/Quorvi/Quorvi-Install.log");
    ::close(fd);
    stranger->kill();
}

TEST_F(InstallerTest, UninstallRemovesTheBundleItsMenuEntryAndItsLoginItem) {
    makeSignedApp(dir / "image/Quorvi.app", "2");
    ASSERT_TRUE(Installer(setup()).run().succeeded);
    const fs::path entry = dir / "data/applications/com.lantrel.QuorviMac.desktop";
    const fs::path autostart = dir / "config/autostart/com.lantrel.QuorviMac.desktop";
    // The test writes the login item itself, so that uninstall has one to remove.
    fs::create_directories(autostart.parent_path());
    writeFile(autostart, "[Desktop Entry]\nType=Application\nName=Quorvi\nExec=x\n");
    // Stands for a previous copy left by an interrupted swap. Uninstall has to clear it too, which
    // the hidden-entry check below confirms.
    fs::create_directories(dir / "Applications/.Quorvi.app.old-KILLED");
    // Without this the later check that the entry is gone would also pass if the install had never
    // written one.
    ASSERT_TRUE(fs::exists(entry));

    const auto outcome = Installer(setup()).uninstall();
    ASSERT_TRUE(outcome.succeeded) << outcome.informativeText;
    EXPECT_EQ(outcome.messageText, "Quorvi Removed");
    EXPECT_EQ(outcome.informativeText, "Removed from " + (dir / "Applications").string() +
                                           ": Quorvi.app, its menu entry and its login item.");
    EXPECT_FALSE(fs::exists(dir / "Applications/Quorvi.app"));
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(fs::exists(autostart));
    EXPECT_TRUE(hiddenEntries(dir / "Applications").empty());
    // Nothing to remove is no failure.
    const auto again = Installer(setup()).uninstall();
    EXPECT_TRUE(again.succeeded);
    EXPECT_EQ(again.informativeText, "There was no Quorvi in " + (dir / "Applications").string() + ".");
}
