/*
 * Runs the staged install on real temporary folders and checks both the reported result and what
 * remains on disk. Each table row signs a fresh source, may spoil it or replace one of the
 * install's operations, and then collects the log lines through a callback. A success must equal
 * the source and log one line; a failure must match its description, log nothing and leave the
 * Applications folder as it was. In both cases no hidden entry may remain. A separate test fixes
 * the form of the tag and of the names built from it.
 */
#include "installer/AtomicInstall.h"

#include "tests/installer/InstallerTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <regex>

using namespace qv::installer;
using namespace qv::installer::testing;

namespace {

// One row of the outcome table. An empty function leaves that stage alone, so a row states only
// what differs from a normal install.
struct Case {
    std::string name;
    // Selects the way into place: an absent destination is filled by a move, an existing one by an
    // exchange. The two rows that make these operations fail must therefore set it to suit.
    bool destExists;
    // Changes the signed source before the install.
    std::function<void(const fs::path& src)> spoil;
    // Edits the default operations in place, so those a row does not mention keep working for
    // real.
    std::function<void(AtomicInstall::Operations&)> operations;
    // Empty: success. Otherwise the whole error description must match.
    std::string errorPattern;
    // Compared only on success; failure rows leave it empty because no line is expected from them.
    std::string logLine; // with <dest> for the destination's path
};

} // namespace

TEST(AtomicInstallTest, StagedInstallOutcomes) {
    const std::vector<Case> cases = {
        {"absent destination", false, nullptr, nullptr, "", "moved staged copy into <dest>"},
        {"existing destination", true, nullptr, nullptr, "", "swapped staged copy into <dest>; removing previous copy"},
        {"tampered program", true, [](const fs::path& src) { flipByte(src / "Contents/MacOS/QuorviMac", 12); },
         nullptr, R"(untrusted payload: \.Quorvi\.app\.staging-[0-9A-F-]{36}: .*\(-\d+\))", ""},
        {"tampered nested extension", false,
         [](const fs::path& src) {
             // Only the extension inside the app is changed, which shows that the check goes down
             // into nested code and does not stop at the main program.
             flipByte(src / "Contents/Library/SystemExtensions/com.lantrel.QuorviMac.Extension.systemextension/"
                            "Contents/MacOS/com.lantrel.QuorviMac.Extension",
                      12);
         },
         nullptr, R"(untrusted payload: \.Quorvi\.app\.staging-[0-9A-F-]{36}: .*\(-\d+\))", ""},
        {"added file", true, [](const fs::path& src) { writeFile(src / "Contents/MacOS/extra", "x"); }, nullptr,
         R"(untrusted payload: .*\(-\d+\))", ""},
        {"other team", true,
         [](const fs::path& src) {
             // The old bundle is removed first so none of its files mix with the new one. The new
             // signature is intact but belongs to another team, so it is the requirement that
             // rejects it.
             fs::remove_all(src);
             makeSignedApp(src, "2", "#!/bin/sh\nexit 0\n", "OTHERTEAM9");
         },
         nullptr, R"(untrusted payload: .*\(-67050\))", ""},
        {"copy fails", true, [](const fs::path& src) { fs::remove_all(src); }, nullptr,
         R"(staging failed: ditto exit=1 /bin/cp: cannot stat '.*/Quorvi\.app': No such file or directory)", ""},
        {"copy program with trailing blanks", false, nullptr,
         [](AtomicInstall::Operations& ops) {
             // The final "sh" becomes $0, so paths appended by the install are only positional
             // arguments that the script ignores. It writes "\n  disk full \n\n" and exits with 4,
             // from which the description keeps "exit=4 disk full" without the surrounding blanks.
             ops.copyCommand = {"/bin/sh", "-c", "printf '\\n  disk full \\n\\n' >&2; exit 4", "sh"};
         },
         "staging failed: ditto exit=4 disk full", ""},
        {"copy program missing", false, nullptr,
         [](AtomicInstall::Operations& ops) { ops.copyCommand = {"/nonexistent/cp"}; }, R"(.*/nonexistent/cp.*)",
         ""},
        {"swap fails", true, nullptr,
         [](AtomicInstall::Operations& ops) { ops.exchange = [](const fs::path&, const fs::path&) { return EXDEV; }; },
         "staging failed: swap failed: Invalid cross-device link", ""},
        {"rename fails", false, nullptr,
         [](AtomicInstall::Operations& ops) { ops.move = [](const fs::path&, const fs::path&) { return EACCES; }; },
         "staging failed: rename failed: Permission denied", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path src = dir / "image/Quorvi.app";
        const fs::path apps = dir / "Applications";
        const fs::path dest = apps / "Quorvi.app";
        fs::create_directories(apps);
        makeSignedApp(src, "2");
        if (c.destExists) makeSignedApp(dest, "1");
        // Taken after version 1 is in place and before the install, this is the state that a
        // failure has to leave.
        const auto appsBefore = snapshot(apps);
        // Spoiling comes after signing; otherwise the signature would cover the change and the
        // payload would pass.
        if (c.spoil) c.spoil(src);

        AtomicInstall::Operations operations;
        if (c.operations) c.operations(operations);
        std::vector<std::string> log;
        const auto installed = AtomicInstall(operations).install(src, dest, [&](const std::string& line) {
            log.push_back(line);
        });

        if (c.errorPattern.empty()) {
            ASSERT_TRUE(installed) << installed.error().description();
            EXPECT_EQ(snapshot(dest), snapshot(src));
            // Equal snapshots alone would also hold if both sides carried the old version. The
            // literal text proves that version 2 arrived.
            EXPECT_EQ(readFile(dest / "Contents/Resources/notes.txt"), "version 2\n");
            ASSERT_EQ(log.size(), 1u);
            EXPECT_EQ(log[0], std::regex_replace(c.logLine, std::regex("<dest>"), dest.string()));
        } else {
            ASSERT_FALSE(installed);
            // The whole description has to match, and a dot does not match a line break, so extra
            // lines in the error would fail here too.
            EXPECT_TRUE(std::regex_match(installed.error().description(), std::regex(c.errorPattern)))
                << installed.error().description();
            EXPECT_EQ(snapshot(apps), appsBefore); // untouched, byte for byte
            EXPECT_TRUE(log.empty());
        }
        // Applies to both outcomes: the staging copy and the previous copy must be gone whichever
        // way the install ended.
        EXPECT_TRUE(hiddenEntries(apps).empty());
    }
}

TEST(AtomicInstallTest, NamesBesideTheDestinationWithAFreshUpperCaseTag) {
    const std::string a = AtomicInstall::newTag();
    const std::string b = AtomicInstall::newTag();
    // The fixed 4 and the group [89AB] are the version and variant digits of a random UUID.
    EXPECT_TRUE(std::regex_match(a, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
        << a;
    EXPECT_NE(a, b);
    // Both names stay in the destination's own folder, so going into place is a rename within one
    // directory. The leading dot hides them meanwhile.
    EXPECT_EQ(AtomicInstall::stagingPath("/Applications/Quorvi.app", "TAG"), "/Applications/.Quorvi.app.staging-TAG");
    EXPECT_EQ(AtomicInstall::previousPath("/Applications/Quorvi.app", "TAG"), "/Applications/.Quorvi.app.old-TAG");
}
