/*
 * Checks file operations that must stay correct when something unexpected lies at the path: a
 * link, a FIFO, a directory or another user's file. The first test runs read, openLog, replace
 * and, for a directory, clearFor against each planted thing, in that order, since the last two
 * change what is there. The others cover what clearing keeps, removes or refuses, and the plain
 * work of bounded reads and logs. A victim file with known text stands behind the links, and its
 * content shows whether anything was written through one.
 */
#include "platform/sys/SafeFile.h"

#include "tests/support/PlantedThing.h"
#include "tests/support/TempDir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using qv::sys::SafeFile;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each thing another program may plant where a file of ours lies: reading it returns at once
// with why, writing over it replaces the name and never touches what a link points to,
// appending to it refuses, and clearing the place removes it.
TEST(SafeFile, APlantedThingIsNeitherWaitedOnNorWrittenThrough) {
    for (const auto& thing : qv::test::PlantedThing::all()) {
        SCOPED_TRACE(thing.name);
        qv::test::TempDir dir;
        const auto victim = qv::test::makeVictim(dir.path());
        const auto file = dir / "ours";

        thing.plant(file, victim);
        // It starts out as a success, so the failure asserted below can only come from the read
        // having finished.
        qv::sys::Result<std::string, SafeFile::ReadFailure> read = std::string();
        // Opening a FIFO that has no writer normally blocks, hence the time limit around the call.
        EXPECT_TRUE(qv::test::endsWithin(2s, [&] { read = SafeFile::read(file, 4096); }, file));
        ASSERT_FALSE(read);
        // Something is there, so the caller must be able to tell this failure from a file that
        // does not exist.
        EXPECT_NE(read.error().kind, SafeFile::ReadFailure::missing);

        EXPECT_TRUE(qv::test::endsWithin(2s, [&] { EXPECT_FALSE(SafeFile::openLog(file, 0600)); }, file));

        if (thing.name != "a directory") {
            EXPECT_TRUE(SafeFile::replace(file, "new text", 0600));
            EXPECT_EQ(qv::test::contentsOf(file), "new text");
            struct stat st {};
            // lstat looks at the name itself; stat would follow a link that was left in place and
            // report the regular file behind it.
            ASSERT_EQ(::lstat(file.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        } else {
            EXPECT_FALSE(SafeFile::replace(file, "new text", 0600)); // a rename cannot replace a folder
            // The second argument is the file type that may stay. A directory is not S_IFREG, so
            // it is removed, and the result says what it was.
            auto cleared = SafeFile::clearFor(file, S_IFREG);
            ASSERT_TRUE(cleared);
            EXPECT_EQ(*cleared, "a directory");
            EXPECT_FALSE(fs::exists(file));
        }
        EXPECT_EQ(qv::test::contentsOf(victim), "the user's own file\n");
        // Nothing is left beside it but the file itself and the victim.
        size_t entries = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
        // The directory case ends with its place cleared, which leaves the victim alone; the other
        // cases leave the victim and the new file.
        EXPECT_EQ(entries, thing.name == "a directory" ? 1u : 2u);
    }
}

TEST(SafeFile, ClearingRemovesWhatIsNotKeptAndRefusesWhatIsNotOurs) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&, const fs::path&)> plant;
        // The type that may stay at the place. The same regular file is kept under S_IFREG and
        // removed under S_IFSOCK.
        mode_t kept;
        std::string removed; // empty: kept
    };
    const std::vector<Case> cases{
        {"a regular file, kept", [](const fs::path& at, const fs::path&) { std::ofstream(at) << "x"; }, S_IFREG, ""},
        {"a link", [](const fs::path& at, const fs::path& v) { fs::create_symlink(v, at); }, S_IFREG,
         "a symbolic link"},
        {"a FIFO", [](const fs::path& at, const fs::path&) { ::mkfifo(at.c_str(), 0600); }, S_IFREG, "a FIFO"},
        {"a regular file where a socket belongs", [](const fs::path& at, const fs::path&) { std::ofstream(at) << "x"; },
         S_IFSOCK, "a regular file"},
        {"nothing", [](const fs::path&, const fs::path&) {}, S_IFREG, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qv::test::TempDir dir;
        ::chmod(dir.path().c_str(), 0700);
        const auto victim = qv::test::makeVictim(dir.path());
        const auto at = dir / "place";
        c.plant(at, victim);
        auto cleared = SafeFile::clearFor(at, c.kept);
        ASSERT_TRUE(cleared) << cleared.error();
        EXPECT_EQ(*cleared, c.removed);
        // symlink_status makes a link count as present by itself, whatever its target. Only the
        // kept regular file should still be there: "nothing" also reports an empty text, so it is
        // told apart by name.
        EXPECT_EQ(fs::exists(fs::symlink_status(at)), c.removed.empty() && c.name != "nothing");
        EXPECT_EQ(qv::test::contentsOf(victim), "the user's own file\n");
    }
    // In a folder others may write, or another user's thing: refused, left in place.
    qv::test::TempDir shared;
    ::chmod(shared.path().c_str(), 0777);
    fs::create_symlink("/etc/hostname", shared / "place");
    EXPECT_FALSE(SafeFile::clearFor(shared / "place", S_IFREG));
    EXPECT_TRUE(fs::is_symlink(shared / "place"));
    // Giving a file to another user takes root, so this part runs only then.
    if (::geteuid() == 0) {
        qv::test::TempDir mine;
        ::chmod(mine.path().c_str(), 0700);
        ::mkfifo((mine / "place").c_str(), 0600);
        ASSERT_EQ(::lchown((mine / "place").c_str(), 65534, 65534), 0);
        auto refused = SafeFile::clearFor(mine / "place", S_IFREG);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), (mine / "place").string() + ": a FIFO of another user is there");
    }
}

TEST(SafeFile, ReadsARegularFileUpToItsBoundAndAppendsToALog) {
    qv::test::TempDir dir;
    const auto file = dir / "f";
    std::ofstream(file) << "0123456789";
    // The bound is inclusive: ten bytes pass with 10, while 9 gives tooLarge and not the first
    // nine bytes.
    auto whole = SafeFile::read(file, 10);
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, "0123456789");
    auto over = SafeFile::read(file, 9);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, SafeFile::ReadFailure::tooLarge);
    EXPECT_EQ(SafeFile::read(dir / "none", 10).error().kind, SafeFile::ReadFailure::missing);
    // A link is followed only when asked.
    fs::create_symlink(file, dir / "link");
    EXPECT_EQ(SafeFile::read(dir / "link", 10).error().why, "a symbolic link");
    EXPECT_TRUE(SafeFile::read(dir / "link", 10, SafeFile::Links::follow));

    for (const char* line : {"one\n", "two\n"}) {
        // The log is opened afresh for each line, so "two" standing after "one" shows that opening
        // appends and does not empty the file.
        auto log = SafeFile::openLog(dir / "log", 0600);
        ASSERT_TRUE(log) << log.error();
        EXPECT_EQ(::write(log->get(), line, 4), 4);
        // The descriptor handed out must be in blocking mode, whatever flags were used to open it.
        EXPECT_EQ(::fcntl(log->get(), F_GETFL) & O_NONBLOCK, 0);
    }
    EXPECT_EQ(qv::test::contentsOf(dir / "log"), "one\ntwo\n");
    auto truncated = SafeFile::openLog(dir / "log", 0600, true);
    ASSERT_TRUE(truncated);
    EXPECT_EQ(qv::test::contentsOf(dir / "log"), "");
    // A FIFO somebody reads is no log either.
    ::mkfifo((dir / "fifo").c_str(), 0600);
    // With a reader present, a non-blocking open for writing succeeds on a FIFO, where it would
    // otherwise fail with ENXIO. The refusal must then come from looking at the file's type. The
    // reader is non-blocking too, or this open would wait for a writer.
    const int reader = ::open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    auto fifo = SafeFile::openLog(dir / "fifo", 0600);
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error(), "cannot open " + (dir / "fifo").string() + ": a FIFO is there");
    ::close(reader);
}
