// Stopping the extension signals only what proves to be its supervisor: the pid file and
// the lock are the user's to forge.
#include "platform/extmanager/ExtensionSupervisor.h"

#include "tests/platform/sys/SysTestSupport.h"

#include <gtest/gtest.h>

using namespace qv;
using namespace std::chrono_literals;
using qv::sys::testing::TempDir;
using qv::sys::testing::waitUntil;
using qv::sys::testing::writeFile;
namespace fs = std::filesystem;

TEST(ExtensionSupervisorStop, AForeignProcessHoldingTheLockAndNamedByThePidFileIsNotSignalled) {
    TempDir dir;
    const std::string id = "com.lantrel.QuorviMac.Extension";
    // flock(1) holds the lock and its child `sleep` inherits it: both have the lock open.
    auto holder =
        sys::ProcessSpawner::spawn({"/usr/bin/flock", (dir / (id + ".lock")).string(), "/bin/sleep", "30"});
    ASSERT_TRUE(holder) << holder.error();
    extmanager::ExtensionSupervisor supervisor(dir.path(), id);
    ASSERT_TRUE(waitUntil([&] { return supervisor.active().has_value(); }));
    writeFile(dir / (id + ".pid"),
              std::to_string(holder->pid()) + " " + std::to_string(holder->pid()) + "\n");

    EXPECT_FALSE(supervisor.stop(200ms));
    EXPECT_NE(supervisor.stopFailure().find("is not a signed Quorvi program (pid " +
                                            std::to_string(holder->pid()) + ": "),
              std::string::npos)
        << supervisor.stopFailure();
    EXPECT_NE(supervisor.stopFailure().find("nothing was signalled"), std::string::npos);
    EXPECT_FALSE(holder->waitFor(300ms).has_value()); // alive, never signalled
    EXPECT_TRUE(supervisor.active().has_value());
    holder->kill();
}
