/*
 * Exercises swapping two folders and moving one to another name, on real folders in a temporary
 * directory. Each test does a rename that succeeds, then one that must fail with the system's
 * error and leave the files in place.
 */
#include "platform/sys/AtomicRename.h"

#include "tests/platform/sys/SysTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>

using qv::sys::AtomicRename;
using namespace qv::sys::testing;
namespace fs = std::filesystem;

TEST(AtomicRenameTest, ExchangeSwapsTwoFoldersAndRefusesAMissingOne) {
    TempDir dir;
    fs::create_directories(dir / "new/inner");
    writeFile(dir / "new/inner/file", "new");
    fs::create_directories(dir / "old");
    writeFile(dir / "old/file", "old");

    // The two trees have different shapes, so finding inner/file under "old" shows that whole
    // folders changed places.
    const auto swapped = AtomicRename::exchange(dir / "new", dir / "old");
    ASSERT_TRUE(swapped) << swapped.error().reason;
    EXPECT_EQ(readFile(dir / "old/inner/file"), "new");
    EXPECT_EQ(readFile(dir / "new/file"), "old");

    const auto missing = AtomicRename::exchange(dir / "new", dir / "absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().number, ENOENT);
    EXPECT_EQ(missing.error().reason, "No such file or directory");
    EXPECT_TRUE(fs::exists(dir / "new/file"));
}

TEST(AtomicRenameTest, MoveFillsAFreeNameAndRefusesAFullFolder) {
    TempDir dir;
    fs::create_directories(dir / "a");
    writeFile(dir / "a/file", "a");
    fs::create_directories(dir / "b");
    writeFile(dir / "b/file", "b");

    EXPECT_TRUE(AtomicRename::move(dir / "a", dir / "c"));
    EXPECT_EQ(readFile(dir / "c/file"), "a");
    // "c" now holds what was "a". A rename may replace an empty folder but not a full one, hence
    // ENOTEMPTY.
    const auto full = AtomicRename::move(dir / "c", dir / "b");
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().number, ENOTEMPTY);
    EXPECT_EQ(full.error().reason, "Directory not empty");
    EXPECT_EQ(readFile(dir / "b/file"), "b");
}
