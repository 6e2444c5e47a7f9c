/*
 * Checks which bundle paths count as lying inside the applications folder, and which folder that
 * is when nothing configures it. The fixture builds a throwaway tree of real folders and symbolic
 * links before each test and points QUORVI_APPLICATIONS_DIR at it. The containment cases therefore
 * depend on where a path really leads, not on its text.
 */
#include "platform/extmanager/ApplicationsFolder.h"

#include "tests/platform/sys/SysTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace qv::sysext;
using qv::sys::testing::EnvScope;
using qv::sys::testing::TempDir;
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

TEST_F(ApplicationsFolderTest, DefaultsToTheSystemFolder) {
    // Unset and empty have to behave alike. Each pass overrides the value set by the fixture.
    for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
        EnvScope setting("QUORVI_APPLICATIONS_DIR", value);
        EXPECT_EQ(ApplicationsFolder::path(), "/Applications") << value.value_or("(unset)");
    }
}
