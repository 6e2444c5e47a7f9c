/*
 * Checks the result codes of exchange and move on real folders: 0 on success, otherwise the errno
 * value, with the contents left where they were.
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

    ASSERT_EQ(AtomicRename::exchange(dir / "new", dir / "old"), 0);
    // The whole trees changed places: the nested file is now reached through old, and the flat one
    // through new.
    EXPECT_EQ(readFile(dir / "old/inner/file"), "new");
    EXPECT_EQ(readFile(dir / "new/file"), "old");

    EXPECT_EQ(AtomicRename::exchange(dir / "new", dir / "absent"), ENOENT);
    EXPECT_TRUE(fs::exists(dir / "new/file"));
    EXPECT_EQ(AtomicRename::errorText(ENOENT), "No such file or directory");
}

TEST(AtomicRenameTest, MoveFillsAFreeNameAndRefusesAFullFolder) {
    TempDir dir;
    fs::create_directories(dir / "a");
    writeFile(dir / "a/file", "a");
    fs::create_directories(dir / "b");
    writeFile(dir / "b/file", "b");

    EXPECT_EQ(AtomicRename::move(dir / "a", dir / "c"), 0);
    EXPECT_EQ(readFile(dir / "c/file"), "a");
    // By now c holds what a held. A rename may replace an empty folder but not a full one, so b
    // keeps its file.
    EXPECT_EQ(AtomicRename::move(dir / "c", dir / "b"), ENOTEMPTY);
    EXPECT_EQ(readFile(dir / "b/file"), "b");
}
