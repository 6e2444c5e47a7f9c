/*
 * Checks that a program is looked up by bare name in fixed system folders, whatever PATH says, and
 * that QUORVI_PKEXEC replaces that lookup only with a full path.
 */
#include "platform/sys/SystemProgram.h"

#include "tests/platform/sys/SysTestSupport.h"

#include <gtest/gtest.h>

using namespace qv::sys;
using namespace qv::sys::testing;

TEST(SystemProgram, FindsOnlyInTheSystemFoldersAndNeverThroughPath) {
    TempDir dir;
    // An executable decoy, first in PATH, that find() must pass over.
    writeFile(dir / "sh", "#!/bin/sh\n");
    std::filesystem::permissions(dir / "sh", std::filesystem::perms::owner_all);
    EnvScope path("PATH", dir.string());
    const auto sh = SystemProgram::find("sh");
    EXPECT_TRUE(sh == "/usr/bin/sh" || sh == "/bin/sh") << sh;
    EXPECT_TRUE(SystemProgram::find("no-such-program-anywhere").empty());
    // Refused although /usr/bin/../bin/sh would lead to a real shell.
    EXPECT_TRUE(SystemProgram::find("../bin/sh").empty());

    EnvScope chosen("QUORVI_PKEXEC", (dir / "sh").string());
    EXPECT_EQ(SystemProgram::pkexec(), dir / "sh");
    EnvScope missing("QUORVI_PKEXEC", (dir / "missing").string());
    EXPECT_TRUE(SystemProgram::pkexec().empty());
    EnvScope relative("QUORVI_PKEXEC", "sh");
    EXPECT_EQ(SystemProgram::pkexec(), SystemProgram::find("pkexec")); // a bare name is not taken
}
