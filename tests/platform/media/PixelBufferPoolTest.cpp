/*
 * Tests that pixel buffers given back to a pool are reused clean, that an allocation threshold
 * limits growth, and that the free and in-use counts stay right. A buffer goes back when its last
 * shared pointer is dropped, so the tests steer the pool through reset, erase and scope exit.
 */
#include "platform/media/PixelBufferPool.h"

#include <gtest/gtest.h>

#include <thread>

namespace qv::media {
namespace {

// The ten-second default age is long enough that freed buffers do not age out in the middle of a
// test.
std::shared_ptr<PixelBufferPool> makePool(std::chrono::nanoseconds age = std::chrono::seconds(10)) {
    auto made = PixelBufferPool::create({64, 48, kPixelFormat420v, true}, {age});
    return made.value();
}

std::shared_ptr<PixelBuffer> take(PixelBufferPool& pool, std::optional<int> threshold = std::nullopt) {
    auto r = pool.createPixelBuffer(threshold);
    if (!r) ADD_FAILURE() << "status " << r.error();
    return r.value();
}

TEST(PixelBufferPoolTest, ReleasedBufferIsReusedWithoutAttachments) {
    auto pool = makePool();
    auto a = take(*pool);
    a->setAttachment(attachment::yCbCrMatrix, std::string(attachment::itu_R_709_2));
    const uint8_t* memory = a->baseAddress();
    a.reset();
    EXPECT_EQ(pool->freeBuffers(), 1);
    auto b = take(*pool);
    EXPECT_EQ(b->baseAddress(), memory);
    EXPECT_TRUE(b->attachments().empty());
    EXPECT_TRUE(b->isIOSurfaceBacked());
}

TEST(PixelBufferPoolTest, ThresholdRefusesNewAllocationUntilOneReturns) {
    auto pool = makePool();
    std::vector<std::shared_ptr<PixelBuffer>> held;
    for (int i = 0; i < 3; ++i)
        held.push_back(take(*pool, 3));
    // Three buffers are out, which already meets the threshold of 3.
    auto refused = pool->createPixelBuffer(3);
    ASSERT_TRUE(!refused.ok());
    EXPECT_EQ(refused.error(), -6689);
    // Without a threshold the pool still grows.
    held.push_back(take(*pool));
    EXPECT_EQ(pool->buffersInUse(), 4);
    // Dropping two of four leaves two in use, below the threshold, and two free to hand out.
    held.erase(held.begin(), held.begin() + 2);
    EXPECT_TRUE(pool->createPixelBuffer(3).ok());
}

TEST(PixelBufferPoolTest, BufferOutlivesPool) {
    auto pool = makePool();
    auto a = take(*pool);
    pool.reset();
    a->baseAddress()[0] = 1; // still valid memory
    a.reset();               // freed, not returned (ASan checks)
}

TEST(PixelBufferPoolTest, AgedFreeBuffersAreReleased) {
    auto pool = makePool(std::chrono::nanoseconds(0)); // any time at all is too long
    take(*pool).reset();
    // Release alone does not age the buffer out; it still counts as free until the next take.
    EXPECT_EQ(pool->freeBuffers(), 1);
    auto b = take(*pool);
    EXPECT_EQ(pool->freeBuffers(), 0);
    EXPECT_EQ(pool->buffersInUse(), 1);
    b.reset();
    pool->flush();
    EXPECT_EQ(pool->freeBuffers(), 0);
}

TEST(PixelBufferPoolTest, ConcurrentTakeAndReleaseKeepCountsExact) {
    auto pool = makePool();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                // The result goes out of scope at the end of each pass, so a thread holds at most
                // one buffer and four threads stay under the threshold of 8.
                auto r = pool->createPixelBuffer(8);
                if (r) (*r)->baseAddress()[0] = uint8_t(i);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(pool->buffersInUse(), 0);
    // No more than four buffers are out at once, so the pool has no need to create a fifth.
    EXPECT_LE(pool->freeBuffers(), 4);
}

TEST(PixelBufferPoolTest, RefusesBadAttributes) {
    EXPECT_EQ(PixelBufferPool::create({0, 10, kPixelFormat420v, true}).error(),
              status::invalidSize);
    EXPECT_EQ(PixelBufferPool::create({10, 10, FourCC::make("abcd"), true}).error(),
              status::invalidPixelFormat);
}

} // namespace
} // namespace qv::media
