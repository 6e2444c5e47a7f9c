/*
 * Checks that the host clock reads CLOCK_MONOTONIC_RAW in nanoseconds and that its values can be
 * compared across processes. Both tests take a reading between two others and require it to lie
 * within them.
 */
#include "platform/sys/Clock.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

using qv::sys::Clock;

TEST(Clock, HostTimeIsMonotonicRawNanoseconds) {
    timespec before{}, after{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &before);
    const uint64_t host = Clock::hostTimeNanoseconds();
    clock_gettime(CLOCK_MONOTONIC_RAW, &after);
    EXPECT_GE(host, uint64_t(before.tv_sec) * 1'000'000'000 + uint64_t(before.tv_nsec));
    EXPECT_LE(host, uint64_t(after.tv_sec) * 1'000'000'000 + uint64_t(after.tv_nsec));
    EXPECT_LE(host, Clock::hostTimeNanoseconds());
}

TEST(Clock, HostTimeIsSharedBetweenProcesses) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const uint64_t before = Clock::hostTimeNanoseconds();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child sends one reading and leaves through _exit, so it never runs the parent's exit
    // handlers or the remaining tests.
    if (pid == 0) {
        const uint64_t inChild = Clock::hostTimeNanoseconds();
        const bool ok = ::write(fds[1], &inChild, sizeof inChild) == ssize_t(sizeof inChild);
        ::_exit(ok ? 0 : 1);
    }
    uint64_t inChild = 0;
    // The read blocks until the child has written, which guarantees that "after" is taken later
    // than the child's reading.
    ASSERT_EQ(::read(fds[0], &inChild, sizeof inChild), ssize_t(sizeof inChild));
    const uint64_t after = Clock::hostTimeNanoseconds();
    ::waitpid(pid, nullptr, 0);
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_GE(inChild, before);
    EXPECT_LE(inChild, after);
}
