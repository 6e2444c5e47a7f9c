/*
 * Exercises the installer's copy, check and replace sequence on signed bundles built in temporary
 * folders. One table drives both ways into place, a move when nothing is installed and a swap when
 * something is, and makes them fail through spoiled sources or replaced operations. In each
 * outcome it compares snapshots of the folders and looks for hidden leftovers, because a failed
 * install must leave the destination as it was. The last test forks real installs and kills them,
 * using the same operations struct as its hook for stopping at a named step.
 */
#include "installer/AtomicInstall.h"

#include "tests/installer/InstallerTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <iostream>
#include <random>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace qv::installer;
using namespace qv::installer::testing;

namespace {

// One row of the table. The two hooks may be null, which leaves the source as signed and the
// operations at their defaults.
struct Case {
    std::string name;
    // Selects the path under test: with nothing at the destination the install ends in a move,
    // with an older bundle there it ends in a swap. A row that replaces an operation has to pick
    // the matching value, or its replacement is not reached.
    bool destExists;
    // Changes the signed source before the install.
    std::function<void(const fs::path& src)> spoil;
    // Receives a default-constructed Operations and overwrites just the members the row wants to
    // fail.
    std::function<void(AtomicInstall::Operations&)> operations;
    // Empty: success. Otherwise the whole error description must match.
    std::string errorPattern;
    // Compared only for successful rows; a failing row must log nothing at all, so its value there
    // is left empty.
    std::string logLine; // with <dest> for the destination's path
};

} // namespace

TEST(AtomicInstallTest, StagedInstallOutcomes) {
    const std::vector<Case> cases = {
        {"absent destination", false, nullptr, nullptr, "", "moved staged copy into <dest>"},
        {"existing destination", true, nullptr, nullptr, "",
         "swapped staged copy into <dest>; removing previous copy"},
        {"tampered program", true,
         [](const fs::path& src) { flipByte(src / "Contents/MacOS/QuorviMac", 12); }, nullptr,
         R"(untrusted payload: \.Quorvi\.app\.staging-[0-9A-F-]{36}: .*\(-\d+\))", ""},
        {"tampered nested extension", false,
         [](const fs::path& src) {
             // The nested extension is a program inside the bundle, so this row shows that damage
             // deep in the tree is refused just as damage to the main program is.
             flipByte(src /
                          "Contents/Library/SystemExtensions/com.lantrel.QuorviMac.Extension.systemextension/"
                          "Contents/MacOS/com.lantrel.QuorviMac.Extension",
                      12);
         },
         nullptr, R"(untrusted payload: \.Quorvi\.app\.staging-[0-9A-F-]{36}: .*\(-\d+\))", ""},
        {"added file", true, [](const fs::path& src) { writeFile(src / "Contents/MacOS/extra", "x"); },
         nullptr, R"(untrusted payload: .*\(-\d+\))", ""},
        {"other team", true,
         [](const fs::path& src) {
             // The source is built again from nothing and signed for another team. Its files agree
             // with their own signature, so the refusal comes from who signed it and not from
             // damage.
             fs::remove_all(src);
             makeSignedApp(src, "2", "#!/bin/sh\nexit 0\n", "OTHERTEAM9");
         },
         nullptr, R"(untrusted payload: .*\(-67050\))", ""},
        {"source missing", true, [](const fs::path& src) { fs::remove_all(src); }, nullptr,
         R"(staging failed: copy failed: .*/Quorvi\.app: No such file or directory)", ""},
        {"source is a symbolic link", true,
         [](const fs::path& src) {
             // The link is relative and resolves to the real bundle beside it, so following it
             // would find good content. The install must refuse the link itself.
             fs::rename(src, src.parent_path() / "Real.app");
             fs::create_symlink("Real.app", src);
         },
         nullptr, "untrusted payload: Quorvi.app is a symbolic link", ""},
        {"symbolic link out of the bundle", false,
         [](const fs::path& src) { fs::create_symlink("/etc/passwd", src / "Contents/Resources/passwd"); },
         nullptr,
         R"(untrusted payload: Quorvi\.app/Contents/Resources/passwd: the symbolic link leaves the bundle \(-> /etc/passwd\))",
         ""},
        {"symbolic link climbing out", false,
         [](const fs::path& src) { fs::create_symlink("../../../x", src / "Contents/Resources/up"); },
         nullptr,
         R"(untrusted payload: Quorvi\.app/Contents/Resources/up: the symbolic link leaves the bundle \(-> \.\./\.\./\.\./x\))",
         ""},
        {"FIFO in the bundle", true,
         [](const fs::path& src) { ASSERT_EQ(::mkfifo((src / "Contents/Resources/pipe").c_str(), 0644), 0); },
         nullptr,
         R"(untrusted payload: Quorvi\.app/Contents/Resources/pipe: a FIFO is not allowed in a bundle)", ""},
        {"swap fails", true, nullptr,
         [](AtomicInstall::Operations& ops) {
             // An operation reports failure by returning an errno value, and its message ends the
             // error description: EXDEV gives "Invalid cross-device link". Nothing is exchanged
             // here, so the old bundle has to survive.
             ops.exchange = [](const fs::path&, const fs::path&) { return EXDEV; };
         },
         "staging failed: swap failed: Invalid cross-device link", ""},
        {"rename fails", false, nullptr,
         [](AtomicInstall::Operations& ops) {
             // The counterpart for an absent destination, where the final operation is a move.
             // EACCES comes back as "Permission denied".
             ops.move = [](const fs::path&, const fs::path&) { return EACCES; };
         },
         "staging failed: rename failed: Permission denied", ""},
    };
    // Each row gets its own temporary folder, so no bundle or leftover carries over. A failed
    // ASSERT ends the whole test, though, and the rows after it do not run.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path src = dir / "image/Quorvi.app";
        const fs::path apps = dir / "Applications";
        const fs::path dest = apps / "Quorvi.app";
        fs::create_directories(apps);
        makeSignedApp(src, "2");
        if (c.destExists) makeSignedApp(dest, "1");
        // Covers the whole Applications folder and not just the bundle, so that a row with no
        // destination also notices anything a failed install leaves there.
        const auto appsBefore = snapshot(apps);
        // Runs after signing, so the change is one the signature does not cover. Spoiling before
        // makeSignedApp would have the damage signed along with the rest.
        if (c.spoil) c.spoil(src);

        AtomicInstall::Operations operations;
        if (c.operations) c.operations(operations);
        std::vector<std::string> log;
        const auto installed = AtomicInstall(operations).install(src, dest, [&](const std::string& line) {
            log.push_back(line);
        });

        if (c.errorPattern.empty()) {
            ASSERT_TRUE(installed) << installed.error().description();
            // Equal snapshots show that the whole tree arrived; the check of notes.txt after it
            // shows that it is version 2 and not the version 1 put there beforehand.
            EXPECT_EQ(snapshot(dest), snapshot(src));
            EXPECT_EQ(readFile(dest / "Contents/Resources/notes.txt"), "version 2\n");
            ASSERT_EQ(log.size(), 1u);
            EXPECT_EQ(log[0], std::regex_replace(c.logLine, std::regex("<dest>"), dest.string()));
        } else {
            ASSERT_FALSE(installed);
            // regex_match needs the pattern to cover the entire description, so extra text at
            // either end fails the row.
            EXPECT_TRUE(std::regex_match(installed.error().description(), std::regex(c.errorPattern)))
                << installed.error().description();
            EXPECT_EQ(snapshot(apps), appsBefore); // untouched, byte for byte
            EXPECT_TRUE(log.empty());
        }
        // Holds for success and failure alike: neither the staged copy nor the previous one may
        // remain beside the destination.
        EXPECT_TRUE(hiddenEntries(apps).empty());
    }
}

// The tag has the form of a random (version 4) UUID: the third group starts with 4 and the fourth
// with 8, 9, A or B. Two calls must differ so that installs do not collide on a name. Both paths
// stay in the destination's own folder, and the leading dot is what makes them hidden entries.
TEST(AtomicInstallTest, NamesBesideTheDestinationWithAFreshUpperCaseTag) {
    const std::string a = AtomicInstall::newTag();
    const std::string b = AtomicInstall::newTag();
    EXPECT_TRUE(std::regex_match(
        a, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
        << a;
    EXPECT_NE(a, b);
    EXPECT_EQ(AtomicInstall::stagingPath("/Applications/Quorvi.app", "TAG"),
              "/Applications/.Quorvi.app.staging-TAG");
    EXPECT_EQ(AtomicInstall::previousPath("/Applications/Quorvi.app", "TAG"),
              "/Applications/.Quorvi.app.old-TAG");
}

TEST(AtomicInstallTest, TheCopyIsNormalisedAndStaleCopiesOfKilledInstallsGo) {
    TempDir dir;
    const fs::path src = dir / "image/Quorvi.app";
    const fs::path dest = dir / "Applications/Quorvi.app";
    makeSignedApp(src, "2");
    // Modes are not sealed: a setuid, world-writable program still verifies.
    fs::permissions(src / "Contents/MacOS/QuorviMac", fs::perms(06777));
    // Neither file nor folder modes may be carried over from the source: 0666 has to arrive as
    // 0644, and the folder's 0777 as 0755.
    fs::permissions(src / "Contents/Resources/notes.txt", fs::perms(0666));
    fs::permissions(src / "Contents/Resources", fs::perms(0777));
    // OLD and OLDER are not UUIDs, so leftovers must be recognised by the part of the name before
    // the tag. This also creates Applications while leaving the destination itself absent.
    fs::create_directories(dir / "Applications/.Quorvi.app.staging-OLD/Contents");
    fs::create_directories(dir / "Applications/.Quorvi.app.old-OLDER");
    std::vector<std::string> log;
    ASSERT_TRUE(AtomicInstall().install(src, dest, [&](const std::string& line) { log.push_back(line); }));
    // perms::mask keeps the setuid, setgid and sticky bits, so 06777 arriving as 04755 would fail
    // the comparison with 0755. symlink_status reads the entry itself and follows no link.
    auto mode = [](const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::mask; };
    EXPECT_EQ(mode(dest / "Contents/MacOS/QuorviMac"), fs::perms(0755));
    EXPECT_EQ(mode(dest / "Contents/Resources/notes.txt"), fs::perms(0644));
    EXPECT_EQ(mode(dest / "Contents/Resources"), fs::perms(0755));
    EXPECT_EQ(mode(dest), fs::perms(0755));
    EXPECT_TRUE(hiddenEntries(dir / "Applications").empty());
    // Searched for anywhere in the log, since the order in which the leftovers are removed is not
    // part of the rule.
    EXPECT_NE(std::find(log.begin(), log.end(), "removed .Quorvi.app.staging-OLD left by an earlier install"),
              log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "removed .Quorvi.app.old-OLDER left by an earlier install"),
              log.end());
}

// Killed (SIGKILL) between every two steps and at 30 random moments, the destination is always
// the complete old bundle or the complete new one; the next install clears what was left.
TEST(AtomicInstallTest, KilledAtAnyPointTheDestinationIsTheWholeOldOrTheWholeNewBundle) {
    TempDir dir;
    const fs::path src = dir / "image/Quorvi.app";
    // Kept outside Applications so that reset can restore it after every kill.
    const fs::path old = dir / "old/Quorvi.app";
    const fs::path apps = dir / "Applications";
    const fs::path dest = apps / "Quorvi.app";
    makeSignedApp(src, "2");
    makeSignedApp(old, "1");
    const auto oldSnapshot = snapshot(old);
    const auto newSnapshot = snapshot(src);

    // Runs the install in a child process that dies by SIGKILL when `killAt` (a step) comes,
    // or that the parent kills after `delay`.
    auto attempt = [&](const std::string& killAt, std::chrono::microseconds delay) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child must leave through _exit or the signal. Returning from here would run the rest
        // of the test a second time in the copied process.
        if (child == 0) {
            AtomicInstall::Operations operations;
            // SIGKILL cannot be caught, so no destructor or cleanup runs in the child and the disk
            // stays exactly as it was at that step.
            operations.step = [&](const char* step) {
                if (killAt == step) ::raise(SIGKILL);
            };
            auto done = AtomicInstall(operations).install(src, dest, [](const std::string&) {});
            ::_exit(done ? 0 : 1);
        }
        if (killAt.empty()) {
            // The child may already have finished when the delay ends. Its process id stays
            // reserved until waitpid, so the signal cannot hit another process.
            std::this_thread::sleep_for(delay);
            ::kill(child, SIGKILL);
        }
        int status = 0;
        // Waiting first guarantees that nothing writes to the folder while it is inspected. The
        // status is not judged, since a child that finished before the signal is a valid outcome
        // too.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        const auto now = snapshot(dest);
        EXPECT_TRUE(now == oldSnapshot || now == newSnapshot)
            << "killed at " << (killAt.empty() ? "random" : killAt);
        // Leftovers are allowed after a kill, but only under the two prefixes that a later install
        // clears.
        for (const auto& name : hiddenEntries(apps))
            EXPECT_TRUE(name.starts_with(".Quorvi.app.staging-") || name.starts_with(".Quorvi.app.old-"))
                << name;
    };
    // Removes leftovers as well, so each attempt starts from the old bundle alone and only the
    // last kill's remains reach the final install.
    auto reset = [&] {
        fs::remove_all(apps);
        fs::create_directories(apps);
        fs::copy(old, dest, fs::copy_options::recursive);
    };
    int complete = 0, previous = 0;
    for (const char* step : {"clean", "copy", "verify", "swap", "remove"}) {
        reset();
        attempt(step, {});
        (snapshot(dest) == newSnapshot ? complete : previous)++;
    }
    std::mt19937 random(std::random_device{}());
    // Delays run from 0 to 40000 microseconds, that is up to 40 ms, with a new seed on each run.
    for (int i = 0; i < 30; ++i) {
        reset();
        attempt("", std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40000)(random)));
        (snapshot(dest) == newSnapshot ? complete : previous)++;
    }
    // 5 named steps and 30 random kills make 35. How they divide between old and new depends on
    // timing, so the split is recorded but not asserted.
    EXPECT_EQ(complete + previous, 35);
    RecordProperty("new", complete);
    RecordProperty("old", previous);
    std::cout << "killed 35 times: " << complete << " × the new bundle, " << previous << " × the old one\n";
    // The next install clears what the kills left.
    ASSERT_TRUE(AtomicInstall().install(src, dest, [](const std::string&) {}));
    EXPECT_EQ(snapshot(dest), newSnapshot);
    EXPECT_TRUE(hiddenEntries(apps).empty());
}
