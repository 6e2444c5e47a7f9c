/*
 * Checks which folder RuntimeDir picks for private runtime files and which ones it turns down.
 * resolve takes the XDG_RUNTIME_DIR value and a base folder as arguments, so the tests can hand it
 * temporary folders; without a value it uses a folder under the base named after the effective
 * user id. privateSubfolder creates relative paths below a given folder, and subfolder starts from
 * the real environment instead. The setups fix modes with chmod, which the umask does not filter.
 */
#include "platform/sys/RuntimeDir.h"

#include "tests/platform/sys/SysTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace qv::sys;
using namespace qv::sys::testing;

namespace {

// Looks at the entry itself, because lstat does not follow a symlink. If lstat fails, the zeroed
// struct gives 0, which differs from the 0700 that the tests expect.
unsigned modeOf(const std::filesystem::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Has to match the name that resolve builds, since some tests plant something there first. For
// user id 1000 it is quorvi-1000.
std::filesystem::path fallbackIn(const TempDir& dir) {
    return dir / ("quorvi-" + std::to_string(::geteuid()));
}

} // namespace

TEST(RuntimeDir, UsesXdgRuntimeDirWhenSet) {
    TempDir dir;
    ::chmod(dir.path().c_str(), 0700);
    // The base does not exist, so success also shows that the fallback was not needed.
    auto path = RuntimeDir::resolve(dir.path().c_str(), "/nonexistent");
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, dir.path());
}

TEST(RuntimeDir, RefusesUnusableXdgRuntimeDir) {
    TempDir dir;
    // The base passed in these calls would do as a fallback, so each failure shows that a bad
    // value is refused outright and not replaced.
    EXPECT_FALSE(RuntimeDir::resolve("relative/dir", dir.path()));
    EXPECT_FALSE(RuntimeDir::resolve((dir / "missing").c_str(), dir.path()));
    writeFile(dir / "file", "x");
    EXPECT_FALSE(RuntimeDir::resolve((dir / "file").c_str(), dir.path()));
    std::filesystem::create_directory(dir / "shared");
    ::chmod((dir / "shared").c_str(), 0777);
    EXPECT_FALSE(RuntimeDir::resolve((dir / "shared").c_str(), dir.path()));
}

TEST(RuntimeDir, FallbackIsCreatedPrivateEvenUnderAPermissiveUmask) {
    TempDir dir;
    // A zero umask removes nothing from the mode asked for, so a loosely created folder would
    // show. The mask belongs to the whole process and is restored before an assertion can leave
    // the test.
    const mode_t oldMask = ::umask(0);
    auto path = RuntimeDir::resolve(nullptr, dir.path());
    // An empty value counts as unset, and this second call must accept the folder that the first
    // one made.
    auto again = RuntimeDir::resolve("", dir.path());
    ::umask(oldMask);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, fallbackIn(dir));
    EXPECT_EQ(modeOf(*path), 0700u);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *path);
}

TEST(RuntimeDir, FallbackOpenToOthersIsRefused) {
    TempDir dir;
    ASSERT_EQ(::mkdir(fallbackIn(dir).c_str(), 0700), 0);
    ::chmod(fallbackIn(dir).c_str(), 0755);
    auto path = RuntimeDir::resolve(nullptr, dir.path());
    ASSERT_FALSE(path);
    EXPECT_NE(path.error().find("0755"), std::string::npos) << path.error();
}

TEST(RuntimeDir, FallbackThatIsASymlinkIsRefused) {
    TempDir dir;
    std::filesystem::create_directory(dir / "elsewhere");
    ::chmod((dir / "elsewhere").c_str(), 0700);
    // The target has the right owner and mode, so the link itself is the reason for the refusal.
    std::filesystem::create_directory_symlink(dir / "elsewhere", fallbackIn(dir));
    EXPECT_FALSE(RuntimeDir::resolve(nullptr, dir.path()));
}

TEST(RuntimeDir, FallbackOwnedByAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    TempDir dir;
    ASSERT_EQ(::mkdir(fallbackIn(dir).c_str(), 0700), 0);
    // The mode stays 0700, which leaves the owner as the only thing wrong.
    ASSERT_EQ(::chown(fallbackIn(dir).c_str(), 65534, 65534), 0);
    auto path = RuntimeDir::resolve(nullptr, dir.path());
    ASSERT_FALSE(path);
    EXPECT_NE(path.error().find("another user"), std::string::npos) << path.error();
}

TEST(RuntimeDir, SubfoldersAreCreatedPrivate) {
    TempDir dir;
    ::chmod(dir.path().c_str(), 0700);
    auto sub = RuntimeDir::privateSubfolder(dir.path(), "quorvi/instances");
    ASSERT_TRUE(sub) << sub.error();
    EXPECT_EQ(*sub, dir / "quorvi" / "instances");
    // The intermediate folder is checked too, as creating a path in one go could make only the
    // last level private.
    EXPECT_EQ(modeOf(dir / "quorvi"), 0700u);
    EXPECT_EQ(modeOf(*sub), 0700u);
    // Folders that already exist and a trailing slash are both accepted.
    EXPECT_TRUE(RuntimeDir::privateSubfolder(dir.path(), "quorvi/instances/"));

    // The last name climbs out even though it starts inside: quorvi/../../x lands beside the base
    // folder.
    for (const char* bad : {"", "/etc", "../escape", "quorvi/../../x"})
        EXPECT_FALSE(RuntimeDir::privateSubfolder(dir.path(), bad)) << bad;

    ::chmod((dir / "quorvi").c_str(), 0777);
    // The inner folder is still 0700, but whoever can write to its parent could replace it.
    EXPECT_FALSE(RuntimeDir::privateSubfolder(dir.path(), "quorvi/instances"));
}

TEST(RuntimeDir, PathFollowsEnvironment) {
    TempDir dir;
    ::chmod(dir.path().c_str(), 0700);
    // The lambda keeps the EnvScope alive just for this one call.
    const auto sub = [&] {
        EnvScope runtime("XDG_RUNTIME_DIR", dir.string());
        return RuntimeDir::subfolder("quorvi");
    }();
    ASSERT_TRUE(sub) << sub.error();
    EXPECT_EQ(*sub, dir / "quorvi");
}
