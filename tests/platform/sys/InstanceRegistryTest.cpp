/*
 * Checks a registry that keeps one file per running instance in a folder, named by bundle
 * identifier and pid, where a file counts only while its process holds the lock on it. Some tests
 * work within this process; those about several instances start helper processes that run the
 * disabled test below. Parent and helpers meet through files in the temporary folder: a helper may
 * wait at "gate", writes its report once registered, and stays registered until "release" appears
 * or a signal ends it. A test must therefore see the report before it relies on a helper's
 * registration.
 */
#include "platform/sys/InstanceRegistry.h"

#include "tests/platform/sys/SysTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace qv::sys;
using namespace qv::sys::testing;
using namespace std::chrono_literals;

namespace {

const std::string kBundle = "com.lantrel.QuorviMac";

// Starts a helper process that registers kBundle in the folder, writes how many others it
// found to <report>, then holds its registration until <folder>/release exists. When
// <folder>/gate exists, the helper first waits for a shared lock on it, so that a test
// holding it exclusively can release all helpers at the same moment.
Result<ChildProcess> startInstance(const TempDir& dir, const std::string& report) {
    // The helper gets no arguments of its own: the folder and the report path travel in the
    // environment, and the disabled test reads them back with helperEnv.
    return spawnTestHelper(
        "InstanceRegistryHelper.DISABLED_RegisterAndHold",
        {{"QUORVI_TEST_REGISTRY", dir.path().string()}, {"QUORVI_TEST_REPORT", (dir / report).string()}});
}

} // namespace

// Runs only in helper processes started by the tests below.
TEST(InstanceRegistryHelper, DISABLED_RegisterAndHold) {
    const std::filesystem::path folder = helperEnv("QUORVI_TEST_REGISTRY");
    InstanceRegistry registry(folder);
    if (std::filesystem::exists(folder / "gate")) {
        const int gate = ::open((folder / "gate").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(gate, 0);
        // The marker has to be written before flock, since the helper can say nothing while it is
        // blocked there. The parent counts these markers before it opens the gate.
        writeFile(helperEnv("QUORVI_TEST_REPORT") + ".waiting", "");
        // A shared lock waits for the parent's exclusive one but not for the other helpers, so
        // they all pass together once the parent lets go.
        ASSERT_EQ(::flock(gate, LOCK_SH), 0);
    }
    auto registration = registry.registerInstance(kBundle);
    ASSERT_TRUE(registration) << registration.error();
    const std::string report = helperEnv("QUORVI_TEST_REPORT");
    // The parent polls for the report's existence and reads it at once. Writing under another name
    // and renaming means it never finds a report that is still empty.
    writeFile(report + ".tmp", std::to_string(registration->othersAtRegistration().size()));
    std::filesystem::rename(report + ".tmp", report);
    // The registration lives as long as this function, so this wait is what holds it. The limit
    // ends the helper if its parent goes away without writing "release".
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(folder / "release"); }, 30000ms));
}

TEST(InstanceRegistry, RegistrationIsListedForItsLifetime) {
    TempDir dir;
    InstanceRegistry registry(dir.path());
    {
        auto registration = registry.registerInstance(kBundle);
        ASSERT_TRUE(registration) << registration.error();
        EXPECT_TRUE(registration->othersAtRegistration().empty());
        EXPECT_EQ(registration->file(), dir / (kBundle + "." + std::to_string(::getpid())));

        auto running = registry.runningInstances(kBundle);
        ASSERT_TRUE(running) << running.error();
        // The caller counts among the running instances, though othersAtRegistration left it out.
        EXPECT_EQ(*running, std::vector<int>{::getpid()});
        // A bundle whose identifier extends this one is a different application.
        EXPECT_TRUE(registry.runningInstances(kBundle + ".Extension")->empty());
        EXPECT_TRUE(registry.runningInstances("com.lantrel")->empty());

        EXPECT_FALSE(registry.registerInstance(kBundle)); // once per process

        // The lock and the file must pass to the new owner: the process stays listed after the
        // move and drops out when the block ends.
        auto moved = std::move(*registration);
        EXPECT_EQ(*registry.runningInstances(kBundle), std::vector<int>{::getpid()});
    }
    EXPECT_TRUE(registry.runningInstances(kBundle)->empty());
    EXPECT_FALSE(std::filesystem::exists(dir / (kBundle + "." + std::to_string(::getpid()))));
}

TEST(InstanceRegistry, StaleAndForeignFiles) {
    TempDir dir;
    InstanceRegistry registry(dir.path());
    // Left behind by an instance that died: nobody holds its lock.
    writeFile(dir / (kBundle + ".4000000"), "");
    // Names that are not registrations of kBundle.
    for (const char* name : {"com.lantrel.QuorviMac.abc", "com.lantrel.QuorviMac.",
                             "com.lantrel.QuorviMac.012", "com.lantrel.QuorviMacX.12", "other.12"})
        writeFile(dir / name, "");
    // Listing also tidies up: the call removes the file of the dead instance, and the checks below
    // see that files with foreign names stay. "012" is foreign because a pid is written without
    // leading zeros.
    auto running = registry.runningInstances(kBundle);
    ASSERT_TRUE(running) << running.error();
    EXPECT_TRUE(running->empty());
    EXPECT_FALSE(std::filesystem::exists(dir / (kBundle + ".4000000")));
    EXPECT_TRUE(std::filesystem::exists(dir / "com.lantrel.QuorviMac.abc"));
    EXPECT_TRUE(std::filesystem::exists(dir / "other.12"));
}

TEST(InstanceRegistry, RefusesBundleIdentifiersThatAreNotPlainNames) {
    TempDir dir;
    InstanceRegistry registry(dir.path());
    // The identifier becomes part of a file name, so an empty one, a separator, a leading dot or a
    // space is refused by both calls.
    for (const char* bad : {"", "../x", "a/b", ".hidden", "a b"}) {
        EXPECT_FALSE(registry.registerInstance(bad)) << bad;
        EXPECT_FALSE(registry.runningInstances(bad)) << bad;
    }
}

TEST(InstanceRegistry, SimultaneousStartsLeaveExactlyOneFirstInstance) {
    TempDir dir;
    constexpr int kCount = 4;
    writeFile(dir / "gate", "");
    const int gate = ::open((dir / "gate").c_str(), O_RDONLY | O_CLOEXEC);
    // The exclusive lock is taken before the first helper starts; a helper that found the gate
    // unlocked would register ahead of the others.
    ASSERT_EQ(::flock(gate, LOCK_EX), 0);
    std::vector<ChildProcess> children;
    for (int i = 0; i < kCount; ++i) {
        auto child = startInstance(dir, "report" + std::to_string(i));
        ASSERT_TRUE(child) << child.error();
        children.push_back(std::move(*child));
    }
    for (int i = 0; i < kCount; ++i)
        ASSERT_TRUE(waitUntil(
            [&] { return std::filesystem::exists(dir / ("report" + std::to_string(i) + ".waiting")); }));
    ::close(gate); // all helpers register at once
    std::vector<int> others;
    for (int i = 0; i < kCount; ++i) {
        const auto report = dir / ("report" + std::to_string(i));
        ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(report); }));
        others.push_back(std::stoi(readFile(report)));
    }
    // Registrations are ordered: the k-th to register saw the k-1 before it.
    std::sort(others.begin(), others.end());
    // Two helpers that missed each other would report the same number, such as 0, 0, 2, 3, and the
    // program would have two first instances. The list is written out for kCount = 4 and must
    // change with it.
    EXPECT_EQ(others, (std::vector<int>{0, 1, 2, 3}));

    std::vector<int> pids;
    for (const auto& c : children)
        pids.push_back(c.pid());
    // The registry lists pids in ascending order, which need not be the order in which the helpers
    // were started.
    std::sort(pids.begin(), pids.end());
    InstanceRegistry registry(dir.path());
    EXPECT_EQ(*registry.runningInstances(kBundle), pids);

    writeFile(dir / "release", "");
    // Exit status 0 also says that the assertions inside each helper held.
    for (auto& c : children)
        EXPECT_EQ(c.waitFor(10s), 0);
    EXPECT_TRUE(registry.runningInstances(kBundle)->empty());
}

TEST(InstanceRegistry, CrashedInstanceDropsOut) {
    TempDir dir;
    auto child = startInstance(dir, "report");
    ASSERT_TRUE(child) << child.error();
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(dir / "report"); }));
    InstanceRegistry registry(dir.path());
    EXPECT_EQ(*registry.runningInstances(kBundle), std::vector<int>{child->pid()});
    const auto file = dir / (kBundle + "." + std::to_string(child->pid()));
    EXPECT_TRUE(std::filesystem::exists(file));

    child->kill();
    // waitFor reports death by a signal as 128 plus its number, so SIGKILL gives 137.
    EXPECT_EQ(child->waitFor(10s), 128 + SIGKILL);
    // SIGKILL leaves the helper no chance to remove its file. Its lock ends with the process, and
    // this listing finds the file unlocked and deletes it; the check on the file must therefore
    // come after it.
    EXPECT_TRUE(registry.runningInstances(kBundle)->empty());
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(InstanceRegistry, RequestQuitSignalsEveryOtherInstance) {
    TempDir dir;
    InstanceRegistry registry(dir.path());
    // This process registers too, so that the test can show requestQuit passing over its own
    // caller.
    auto self = registry.registerInstance(kBundle);
    ASSERT_TRUE(self) << self.error();
    std::vector<ChildProcess> children;
    for (int i = 0; i < 2; ++i) {
        auto child = startInstance(dir, "report" + std::to_string(i));
        ASSERT_TRUE(child) << child.error();
        children.push_back(std::move(*child));
    }
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(dir / ("report" + std::to_string(i))); }));

    std::vector<int> asked;
    // The callback is asked about each candidate before any signal goes to it: an empty string
    // agrees, and other text refuses and becomes the reason. The pidfd names the process itself,
    // so a reused pid cannot stand in for it.
    auto signalled = registry.requestQuit(kBundle, [&](int pid, const PidFd& pidfd) {
        asked.push_back(pid);
        return pidfd.alive() ? std::string() : std::string("gone");
    });
    ASSERT_TRUE(signalled) << signalled.error();
    std::vector<int> expected{children[0].pid(), children[1].pid()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(signalled->signalled, expected); // not the caller itself
    EXPECT_EQ(asked, expected);
    EXPECT_TRUE(signalled->refused.empty());
    // 128 + SIGTERM is 143: the helpers ended by the signal, not by returning from their wait,
    // since "release" is never written here.
    for (auto& c : children)
        EXPECT_EQ(c.waitFor(10s), 128 + SIGTERM);
    EXPECT_EQ(*registry.runningInstances(kBundle), std::vector<int>{::getpid()});
}

TEST(InstanceRegistry, RequestQuitSignalsNobodyTheProofRefuses) {
    TempDir dir;
    InstanceRegistry registry(dir.path());
    auto child = startInstance(dir, "report");
    ASSERT_TRUE(child) << child.error();
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(dir / "report"); }));

    auto request = registry.requestQuit(kBundle, [](int, const PidFd&) { return std::string("not ours"); });
    ASSERT_TRUE(request) << request.error();
    EXPECT_TRUE(request->signalled.empty());
    EXPECT_EQ(request->refused, std::vector<std::string>{"pid " + std::to_string(child->pid()) + ": not ours"});
    // An empty optional means that the child had not ended within the 200 ms.
    EXPECT_FALSE(child->waitFor(200ms).has_value()); // still running, unsignalled
    // Without a callback to vouch for a process, nobody is signalled either.
    EXPECT_TRUE(registry.requestQuit(kBundle, nullptr)->signalled.empty());
    child->kill();
}

TEST(InstanceRegistry, OpenUsesTheRuntimeFolder) {
    TempDir dir;
    ::chmod(dir.path().c_str(), 0700);
    auto registry = [&] {
        // The variable is set just for the call to open(), so the folder checked below is the one
        // chosen at that moment.
        EnvScope runtime("XDG_RUNTIME_DIR", dir.string());
        return InstanceRegistry::open();
    }();
    ASSERT_TRUE(registry) << registry.error();
    EXPECT_EQ(registry->folder(), dir / "quorvi" / "instances");
}
