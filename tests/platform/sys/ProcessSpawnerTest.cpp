/*
 * Runs real system programs through ProcessSpawner and checks what the parent gets back from them:
 * captured output, exit status, environment, descriptors, signal mask and lifetime. runAndWait
 * serves the tests that want a finished result, while spawn returns a child object whose waiting,
 * termination and destruction are tried directly. A program that cannot start comes back as a
 * false result with an error text, so a result is asserted before it is dereferenced. The two
 * helpers ask the kernel about a pid without going through the child object.
 */
#include "platform/sys/ProcessSpawner.h"

#include "tests/platform/sys/SysTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

using namespace qv::sys;
using namespace qv::sys::testing;
using namespace std::chrono_literals;

namespace {

bool processExists(int pid) {
    // Signal 0 delivers nothing and only makes the checks. A failure other than ESRCH, such as
    // EPERM, still means that the pid exists. So does a zombie, so false shows that the process
    // was reaped as well as ended.
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// Session id of a process (field 6 of /proc/<pid>/stat).
int sessionOf(int pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name in field 2 may itself hold spaces and parentheses, so the split starts at
    // the last closing one. For 12 (a) b) S 1 12 12 the rest is S 1 12 12, whose fourth word is
    // the session.
    const size_t close = stat.rfind(')');
    // A process that is gone gives an empty text and ends here; -1 is no valid session id.
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    int ppid = 0, pgrp = 0, session = 0;
    rest >> state >> ppid >> pgrp >> session;
    return session;
}

} // namespace

TEST(ProcessSpawner, RunAndWaitCapturesBothStreamsAndExitCode) {
    auto result = ProcessSpawner::runAndWait({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, 10s);
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(result->timedOut);
    EXPECT_EQ(result->exitStatus, 3);
    EXPECT_EQ(result->standardOutput, "out\n");
    EXPECT_EQ(result->standardError, "err\n");
}

TEST(ProcessSpawner, ArgumentsReachTheProgramUnchanged) {
    // No shell parses these: quotes, spaces and metacharacters arrive as they are.
    auto result = ProcessSpawner::runAndWait({"/usr/bin/printf", "%s|", "a b", "$(id)", "'q'", ""}, 10s);
    ASSERT_TRUE(result) << result.error();
    // printf repeats its format for each argument left, so four arguments give four fields; the
    // empty last one leaves the two bars at the end.
    EXPECT_EQ(result->standardOutput, "a b|$(id)|'q'||");
}

TEST(ProcessSpawner, LooksBareNamesUpInPath) {
    auto result = ProcessSpawner::runAndWait({"true"}, 10s);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->exitStatus, 0);
}

TEST(ProcessSpawner, ReportsProgramsThatCannotStart) {
    auto missing = ProcessSpawner::spawn({"/nonexistent/program"});
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("/nonexistent/program"), std::string::npos);
    EXPECT_FALSE(ProcessSpawner::runAndWait({"no-such-program-quorvi"}, 1s));
    // With no arguments there is no program to name, and this too must come back as a failure.
    EXPECT_FALSE(ProcessSpawner::spawn({}));
}

TEST(ProcessSpawner, KillsAtTimeout) {
    const auto start = std::chrono::steady_clock::now();
    // exec puts sleep in the place of the shell, so the process killed at the timeout is the
    // sleeping one and no descendant stays behind. The echo comes first so that there is output
    // from before the kill to keep.
    auto result = ProcessSpawner::runAndWait({"/bin/sh", "-c", "echo started; exec sleep 30"}, 300ms);
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->timedOut);
    // A run that was cut short has no exit status, which tells it apart from a program that ended
    // by itself.
    EXPECT_FALSE(result->exitStatus);
    EXPECT_EQ(result->standardOutput, "started\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s); // the sleep was cut short
}

TEST(ProcessSpawner, DoesNotWaitForDescendantsHoldingTheOutput) {
    // The shell exits at once; its background child keeps the pipe open for 30 s.
    const auto start = std::chrono::steady_clock::now();
    auto result = ProcessSpawner::runAndWait({"/bin/sh", "-c", "sleep 30 & echo done"}, 20s);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->exitStatus, 0);
    EXPECT_EQ(result->standardOutput, "done\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s); // the child's sleep was not waited for
}

TEST(ProcessSpawner, EnvironmentAdditionsAndRemovals) {
    // Both variables exist in this process, so the child would inherit them if the options did
    // nothing.
    EnvScope inherited("QUORVI_TEST_INHERITED", "kept");
    EnvScope removed("QUORVI_TEST_REMOVED", "present");
    SpawnOptions options;
    options.environment = {{"QUORVI_TEST_ADDED", "a=b c"}, {"QUORVI_TEST_INHERITED", "replaced"}};
    options.unsetEnvironment = {"QUORVI_TEST_REMOVED"};
    // The form with -unset prints that word only if the variable does not exist; one that was
    // merely emptied would print nothing. The grep count of 1 shows that the replaced variable is
    // in the environment once.
    auto result = ProcessSpawner::runAndWait(
        {"/bin/sh", "-c",
         "echo \"$QUORVI_TEST_ADDED|$QUORVI_TEST_INHERITED|${QUORVI_TEST_REMOVED-unset}\"; env | grep -c "
         "'^QUORVI_TEST_INHERITED='"},
        10s, options);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->standardOutput, "a=b c|replaced|unset\n1\n");
}

TEST(ProcessSpawner, ChildGetsNoStrayDescriptors) {
    // Without close-on-exec, as some libraries open them.
    const int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    // dup2 does not carry the close-on-exec flag over, so 77 would pass through exec unless the
    // spawner sees to it. The number is well above those ls opens for itself.
    ASSERT_EQ(::dup2(fd, 77), 77);
    ::close(fd);
    auto result = ProcessSpawner::runAndWait({"/bin/ls", "/proc/self/fd"}, 10s);
    ::close(77);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->standardOutput.find("77"), std::string::npos) << result->standardOutput;
}

TEST(ProcessSpawner, ChildStartsWithTerminationSignalsUnblocked) {
    // A program that blocks SIGTERM (as one using SignalWatcher does) still gets children
    // that a SIGTERM ends.
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // The signal mask is inherited through fork and exec, so the block must be in force during the
    // spawn. The old mask returns before the first assertion that could leave the test.
    pthread_sigmask(SIG_BLOCK, &term, &old);
    auto child = ProcessSpawner::spawn({"/bin/sleep", "30"});
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_TRUE(child) << child.error();
    // A zero wait only polls, and an empty result means that the child still runs.
    EXPECT_FALSE(child->waitFor(0ns));
    EXPECT_TRUE(child->terminate());
    // Death by a signal is reported as 128 plus its number, 143 for SIGTERM. If the signal were
    // still blocked in the child, it would stay pending and this wait would run out.
    EXPECT_EQ(child->waitFor(5s), 128 + SIGTERM);
    EXPECT_EQ(child->exitStatus(), 128 + SIGTERM);
    EXPECT_FALSE(child->terminate()); // reaped: nothing left to signal
}

TEST(ProcessSpawner, RedirectsOutputToFile) {
    TempDir dir;
    SpawnOptions options;
    options.standardOutput = SpawnOptions::Output::toFile(dir / "out.log");
    options.standardError = SpawnOptions::Output::toFile(dir / "out.log");
    options.workingDirectory = dir.path();
    // The line already there shows that output is appended. Both streams go to the same file, so
    // neither may overwrite what the other wrote.
    writeFile(dir / "out.log", "previous\n");
    auto child = ProcessSpawner::spawn({"/bin/sh", "-c", "pwd; echo err >&2"}, options);
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(child->waitFor(10s), 0);
    EXPECT_EQ(readFile(dir / "out.log"), "previous\n" + dir.path().string() + "\nerr\n");
}

TEST(ProcessSpawner, DestroyingAnAttachedChildEndsIt) {
    int pid = 0;
    {
        auto child = ProcessSpawner::spawn({"/bin/sleep", "30"});
        ASSERT_TRUE(child) << child.error();
        // Copied out because the child object no longer exists when the pid is checked after the
        // block.
        pid = child->pid();
        EXPECT_TRUE(processExists(pid));
    }
    EXPECT_FALSE(processExists(pid)); // ended and reaped, no zombie
}

TEST(ProcessSpawner, DetachedChildRunsInItsOwnSessionAndOutlivesItsOwner) {
    SpawnOptions options;
    options.detached = true;
    int pid = 0;
    {
        auto child = ProcessSpawner::spawn({"/bin/sleep", "30"}, options);
        ASSERT_TRUE(child) << child.error();
        pid = child->pid();
        // A session leader's session id is its own pid.
        EXPECT_EQ(sessionOf(pid), pid);
        EXPECT_NE(sessionOf(pid), sessionOf(::getpid()));
    }
    EXPECT_TRUE(processExists(pid));
    ::kill(pid, SIGKILL);
    // Reaped in the background once it ends.
    EXPECT_TRUE(waitUntil([&] { return !processExists(pid); }));
}

TEST(ProcessSpawner, CurrentExecutablePath) {
    auto path = ProcessSpawner::currentExecutablePath();
    ASSERT_TRUE(path) << path.error();
    // This is the name of the test binary, so renaming that target means changing this line.
    EXPECT_EQ(path->filename(), "platform_tests");
    EXPECT_TRUE(path->is_absolute());
}
