/*
 * Checks the installer's log, which sends each message both to a file and to the system log, here
 * captured by a MemorySink. The tests fix the line format, the choice of file, and the rule that
 * trouble with the file costs only the file's line while the system log still gets the message.
 */
#include "installer/InstallLog.h"

#include "platform/log/MemorySink.h"
#include "tests/installer/InstallerTestSupport.h"
#include "tests/support/PlantedThing.h"

#include <gtest/gtest.h>

#include <regex>

using namespace qv::installer;
using namespace qv::installer::testing;

// The percent sequences must come out unchanged, which shows that the message is never used as a
// format string.
TEST(InstallLogTest, LineFormatIsTheIsoTimeInBracketsThenTheMessageAsItIs) {
    const auto time = std::chrono::system_clock::time_point(std::chrono::seconds(1714555800)); // 2024-05-01 09:30 UTC
    EXPECT_EQ(InstallLog::timestamp(time), "2024-05-01T09:30:00Z");
    EXPECT_EQ(InstallLog::line(time, "copy 100% of /tmp/%s%n%%d"), "[2024-05-01T09:30:00Z] copy 100% of /tmp/%s%n%%d\n");
}

TEST(InstallLogTest, AppendsToAFileItCreatesAndMirrorsTheTextToTheSystemLog) {
    TempDir dir;
    qv::log::MemorySink sink;
    const fs::path file = dir / "state/Quorvi/Quorvi-Install.log";
    // Neither state nor Quorvi exists yet, so the log has to create the folders as well as the
    // file.
    InstallLog log(file);
    log.log("first");
    log.log("50% done: %s %d %n");
    const std::string text = readFile(file);
    // The raw string holds real line breaks, and the match must cover the whole text: exactly two
    // lines, each ended by a newline.
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\] first
\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\] 50% done: %s %d %n
)"))) << text;
    EXPECT_EQ(sink.count("Quorvi-Install: first"), 1);
    EXPECT_EQ(sink.count("Quorvi-Install: 50% done: %s %d %n"), 1);
    // A second log of the same file appends.
    InstallLog(file).log("again");
    EXPECT_NE(readFile(file).find("] again\n"), std::string::npos);
}

TEST(InstallLogTest, AnUnwritableLocationLosesOnlyTheFileLine) {
    TempDir dir;
    // A plain file where a folder is needed makes creation fail even for root, whom permission
    // bits would not stop.
    writeFile(dir / "state", "a file where the folder should be");
    qv::log::MemorySink sink;
    InstallLog log(dir / "state/Quorvi/Quorvi-Install.log");
    log.log("still said");
    EXPECT_EQ(sink.count("Quorvi-Install: still said"), 1);
    EXPECT_EQ(readFile(dir / "state"), "a file where the folder should be");
}

TEST(InstallLogTest, DefaultFileIsInTheUsersStateFolder) {
    {
        // The inner block ends this setting before the next one is made.
        EnvScope state("XDG_STATE_HOME", "/var/tmp/state-home");
        EXPECT_EQ(InstallLog::defaultFile(), "/var/tmp/state-home/Quorvi/Quorvi-Install.log");
    }
    EnvScope state("XDG_STATE_HOME", "relative/ignored");
    const char* home = std::getenv("HOME");
    // A relative XDG_STATE_HOME is ignored and the path falls back to HOME, so the result can be
    // predicted only when HOME is absolute.
    if (home && home[0] == '/') {
        EXPECT_EQ(InstallLog::defaultFile(), fs::path(home) / ".local/state/Quorvi/Quorvi-Install.log");
    }
}

// A FIFO, a link or a directory in the log's place: the line is not written there (nor
// through a link to another file) and nothing waits; it still reaches the system log.
TEST(InstallLogTest, AThingPlantedInTheLogsPlaceIsNeitherWaitedOnNorWrittenThrough) {
    for (const auto& thing : qv::test::PlantedThing::all()) {
        SCOPED_TRACE(thing.name);
        TempDir dir;
        const auto victim = qv::test::makeVictim(dir.path());
        const fs::path file = dir / "Quorvi-Install.log";
        thing.plant(file, victim);
        qv::log::MemorySink sink;
        // Opening a FIFO for writing normally blocks until a reader comes; the two-second limit
        // turns such a wait into a failure.
        EXPECT_TRUE(qv::test::endsWithin(std::chrono::seconds(2), [&] { InstallLog(file).log("step"); }, file));
        EXPECT_EQ(sink.count("Quorvi-Install: step"), 1);
        EXPECT_EQ(qv::test::contentsOf(victim), "the user's own file\n");
        // Opening a dangling link for creation would make its target, so this name must stay
        // absent too.
        EXPECT_FALSE(fs::exists(victim.string() + ".none"));
    }
}
