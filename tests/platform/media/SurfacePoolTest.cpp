#include "platform/media/SurfacePool.h"

#include "platform/sys/Timing.h"
#include "tests/support/EnvScope.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <thread>

#include <sys/stat.h>

namespace qv::media {
namespace {

using namespace std::chrono_literals;

// Each test uses sizes of its own: free blocks are kept process-wide, by size.
ino_t inode(const SealedMemory& memory) {
    struct stat st {};
    EXPECT_EQ(::fstat(memory.fd(), &st), 0);
    return st.st_ino;
}

TEST(SurfacePoolTest, ABlockLetGoIsHandedOutAgainEvenByALaterPoolOfTheSameSize) {
    const size_t size = 3 * 4096;
    ino_t first = 0;
    {
        auto pool = SurfacePool::create(size);
        auto block = pool->take();
        ASSERT_TRUE(block);
        block->data()[100] = 42;
        first = inode(*block);
        auto held = pool->take(); // a second block while the first is in use
        ASSERT_TRUE(held);
        EXPECT_NE(inode(*held), first);
    } // the pool and both blocks go: the decoder of a finished stream

    auto other = SurfacePool::create(size + 4096)->take();
    ASSERT_TRUE(other);
    EXPECT_EQ(other->size(), size + 4096); // another size never gets those blocks

    auto pool = SurfacePool::create(size);
    EXPECT_EQ(pool->freeBlocks(), 2);
    auto a = pool->take();
    auto b = pool->take();
    auto c = pool->take();
    ASSERT_TRUE(a && b && c);
    EXPECT_TRUE(inode(*a) == first || inode(*b) == first); // the old memory, as it was left
    EXPECT_EQ((inode(*a) == first ? a : b)->data()[100], 42);
    EXPECT_NE(inode(*a), inode(*b));
    EXPECT_NE(inode(*c), inode(*a));
    EXPECT_NE(inode(*c), inode(*b));
    EXPECT_EQ(pool->freeBlocks(), 0);
}

TEST(SurfacePoolTest, FreeBlocksOutlastTheIdleTimeWhileAPoolOfTheirSizeLivesButNotForEver) {
    // Idle times of 40 ms, and of 600 ms while a pool of the size lives; a trim that an earlier
    // test left pending at full length may come first.
    qv::test::TimeScaleScope shortened(0.02);
    const size_t size = 5 * 4096;
    auto pool = SurfacePool::create(size);
    pool->take();
    { auto a = pool->take(), b = pool->take(); }
    EXPECT_EQ(pool->freeBlocks(), 2);
    std::this_thread::sleep_for(150ms); // several short idle times: the pool's spare blocks are kept
    EXPECT_EQ(pool->freeBlocks(), 2);
    // The surplus of a peak goes back even while the pool lives (a phone that reconnected
    // once does not hold a second stream's pictures for the life of the process).
    EXPECT_TRUE(test::eventually([&] { return pool->freeBlocks() == 0; }, 5s));

    { auto a = pool->take(), b = pool->take(); }
    pool.reset(); // the last pool of that size: now they go after the short time
    EXPECT_TRUE(test::eventually(
        [&] { return SurfacePool::create(size)->freeBlocks() == 0; }, 5s)); // each look a pool briefly
}

TEST(SurfacePoolTest, ReleasingIdleBlocksKeepsTheRecentOnes) {
    const size_t size = 7 * 4096;
    auto pool = SurfacePool::create(size);
    pool->take();
    EXPECT_EQ(pool->freeBlocks(), 1);
    SurfacePool::releaseIdle(1h);
    EXPECT_EQ(pool->freeBlocks(), 1);
    SurfacePool::releaseIdle(0ns);
    EXPECT_EQ(pool->freeBlocks(), 0);
}

} // namespace
} // namespace qv::media
