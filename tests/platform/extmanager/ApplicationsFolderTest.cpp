#include "platform/extmanager/ApplicationsFolder.h"

#include "tests/platform/sys/SysTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace qv::sysext;
using qv::sys::testing::TempDir;
namespace fs = std::filesystem;

namespace {

class ApplicationsFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* old = std::getenv("QUORVI_APPLICATIONS_DIR")) saved = old;
        fs::create_directories(dir / "Applications/Sub/Quorvi.app");
        fs::create_directories(dir / "Elsewhere/Quorvi.app");
        fs::create_directories(dir / "ApplicationsX/Quorvi.app");
        fs::create_symlink(dir / "Elsewhere", dir / "Applications/Link");
        fs::create_symlink(dir / "Applications/Sub", dir / "Alias");
        ::setenv("QUORVI_APPLICATIONS_DIR", (dir / "Applications").c_str(), 1);
    }
    void TearDown() override {
        if (saved)
            ::setenv("QUORVI_APPLICATIONS_DIR", saved->c_str(), 1);
        else
            ::unsetenv("QUORVI_APPLICATIONS_DIR");
    }
    TempDir dir;
    std::optional<std::string> saved;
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

TEST_F(ApplicationsFolderTest, DefaultsToTheSystemFolder) {
    ::unsetenv("QUORVI_APPLICATIONS_DIR");
    EXPECT_EQ(ApplicationsFolder::path(), "/Applications");
    ::setenv("QUORVI_APPLICATIONS_DIR", "", 1);
    EXPECT_EQ(ApplicationsFolder::path(), "/Applications");
}
