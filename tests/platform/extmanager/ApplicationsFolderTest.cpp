#include "platform/extmanager/ApplicationsFolder.h"

#include "tests/platform/sys/SysTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace qv::extmanager;
using qv::sys::testing::EnvScope;
using qv::sys::testing::TempDir;
using qv::sys::testing::writeFile;
namespace fs = std::filesystem;

namespace {

class ApplicationsFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "Applications/Sub/Quorvi.app");
        fs::create_directories(dir / "Elsewhere/Quorvi.app");
        fs::create_directories(dir / "ApplicationsX/Quorvi.app");
        // Link sits inside the folder but leads out, and Alias sits outside but leads in. A plain
        // prefix comparison would get both wrong.
        fs::create_symlink(dir / "Elsewhere", dir / "Applications/Link");
        fs::create_symlink(dir / "Applications/Sub", dir / "Alias");
    }
    TempDir dir;
    // Must stay below dir: members are initialised in declaration order, and this initialiser
    // reads dir.
    EnvScope applications{"QUORVI_APPLICATIONS_DIR", (dir / "Applications").string()};
};

} // namespace

TEST_F(ApplicationsFolderTest, ContainsOnlyWhatReallyLiesInside) {
    EXPECT_EQ(ApplicationsFolder::path(), dir / "Applications");
    struct Case {
        fs::path bundle;
        bool inside;
    };
    const std::vector<Case> cases = {
        {dir / "Applications/Sub/Quorvi.app", true},
        {dir / "Applications/Quorvi.app", true}, // need not exist yet
        {dir / "Alias/Quorvi.app", true},        // a link to a folder inside
        {dir / "Elsewhere/Quorvi.app", false},
        {dir / "ApplicationsX/Quorvi.app", false},             // a name that merely begins alike
        {dir / "Applications/../Elsewhere/Quorvi.app", false}, // climbing out
        {dir / "Applications/Link/Quorvi.app", false},         // a link that leads out
        {dir / "Applications", false},                         // the folder itself
    };
    for (const auto& c : cases)
        EXPECT_EQ(ApplicationsFolder::contains(c.bundle), c.inside) << c.bundle;
}

TEST_F(ApplicationsFolderTest, WithoutASettingIsTheSystemFolderWhereItExistsElseTheUsersOwn) {
    EnvScope home("HOME", (dir / "home").string());
    const fs::path expected =
        fs::is_directory("/Applications") ? fs::path("/Applications") : dir / "home/Applications";
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        EnvScope setting("QUORVI_APPLICATIONS_DIR", value);
        EXPECT_EQ(ApplicationsFolder::path(), expected) << value.value_or("(unset)");
    }
    if (expected == "/Applications") GTEST_SKIP() << "this machine has /Applications";
    EnvScope unset("QUORVI_APPLICATIONS_DIR", std::nullopt);
    EXPECT_FALSE(fs::exists(expected)); // asking where it is makes nothing
    auto created = ApplicationsFolder::create();
    ASSERT_TRUE(created.ok()) << created.error();
    EXPECT_EQ(*created, expected);
    EXPECT_TRUE(fs::is_directory(expected));
    EXPECT_EQ(fs::status(expected).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_TRUE(ApplicationsFolder::contains(expected / "Quorvi.app"));
}

TEST_F(ApplicationsFolderTest, CreateReportsAFolderThatCannotBeMade) {
    writeFile(dir / "file", "not a folder");
    EnvScope setting("QUORVI_APPLICATIONS_DIR", (dir / "file/Applications").string());
    auto created = ApplicationsFolder::create();
    ASSERT_FALSE(created.ok());
    EXPECT_NE(
        created.error().find("cannot create the Applications folder " + (dir / "file/Applications").string()),
        std::string::npos)
        << created.error();
}

TEST_F(ApplicationsFolderTest, APackageBundleCountsOnlyWhenNoUserCanChangeIt) {
    // The package's folder: root-owned and closed to others all the way up (here /usr, which
    // every Debian system has so), or a look-alike that a user could have put together.
    fs::create_directories(dir / "opt/quorvi/Quorvi.app");
    fs::permissions(dir / "opt", fs::perms::all); // anybody may swap what is below it
    struct Case {
        fs::path bundle;
        fs::path folder;
        bool installed;
    };
    const std::vector<Case> cases = {
        {"/usr/bin", "/usr", true},
        {"/usr/bin/../bin", "/usr", true},
        {"/usr", "/usr", false},                                    // the folder itself
        {"/usr/no-such.app", "/usr", false},                        // must exist
        {"/etc", "/usr", false},                                    // not inside
        {dir / "opt/quorvi/Quorvi.app", dir / "opt/quorvi", false}, // opt above it is shared
    };
    for (const auto& c : cases)
        EXPECT_EQ(ApplicationsFolder::installedByPackage(c.bundle, c.folder), c.installed) << c.bundle;
    EXPECT_EQ(ApplicationsFolder::packageFolder(), "/opt/quorvi");
    EXPECT_FALSE(ApplicationsFolder::contains(dir / "opt/quorvi/Quorvi.app"));
}
