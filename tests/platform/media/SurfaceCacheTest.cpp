#include "platform/media/SurfaceCache.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

namespace qv::media {
namespace {

using namespace std::chrono_literals;

SealedMemory sent(size_t size) {
    auto made = SealedMemory::create(size, "surface-cache-test");
    EXPECT_TRUE(made.ok());
    return std::move(made.value());
}

std::shared_ptr<SealedMemory> received(SurfaceCache& cache, const SealedMemory& memory, size_t size) {
    auto got = cache.adopt(memory.duplicateFd(), size);
    if (!got) ADD_FAILURE() << got.error();
    return got ? *got : nullptr;
}

TEST(SurfaceCacheTest, MemoryThatComesBackIsMappedOnceAndShowsTheSendersLatestPixels) {
    SurfaceCache cache;
    auto a = sent(8192), b = sent(8192);
    a.data()[0] = 1;
    auto first = received(cache, a, 8192);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->writable());
    EXPECT_EQ(first->data()[0], 1);

    a.data()[0] = 2; // the sender reuses the buffer for its next picture
    auto again = received(cache, a, 8192);
    EXPECT_EQ(again, first);
    EXPECT_EQ(again->data()[0], 2);

    auto other = received(cache, b, 8192);
    EXPECT_NE(other, first);
    EXPECT_EQ(cache.size(), 2u);
}

TEST(SurfaceCacheTest, RefusalsAreTheSameCachedOrNot) {
    SurfaceCache cache;
    auto a = sent(8192);
    ASSERT_TRUE(received(cache, a, 8192));
    // A size the memory cannot have, whether it is known already or not.
    auto wrong = cache.adopt(a.duplicateFd(), 4096);
    ASSERT_TRUE(!wrong.ok());
    EXPECT_EQ(wrong.error(), "shared memory is 8192 bytes, expected 4096");
    SurfaceCache empty;
    EXPECT_EQ(empty.adopt(a.duplicateFd(), 4096).error(), "shared memory is 8192 bytes, expected 4096");

    // Memory a peer could still resize is never mapped, and so never cached.
    io::UniqueFd unsealed(::memfd_create("unsealed", MFD_CLOEXEC));
    ASSERT_EQ(::ftruncate(unsealed.get(), 8192), 0);
    EXPECT_TRUE(!cache.adopt(std::move(unsealed), 8192).ok());
    EXPECT_TRUE(!cache.adopt(io::UniqueFd(), 8192).ok());
    EXPECT_EQ(cache.size(), 1u);
}

TEST(SurfaceCacheTest, TheLeastRecentlyReceivedAndTheIdleGo) {
    SurfaceCache cache(2);
    auto a = sent(4096), b = sent(4096), c = sent(4096);
    auto mappedA = received(cache, a, 4096);
    auto mappedB = received(cache, b, 4096);
    EXPECT_EQ(received(cache, a, 4096), mappedA); // a is now the most recent
    received(cache, c, 4096);                      // so b goes
    EXPECT_EQ(received(cache, a, 4096), mappedA);
    EXPECT_NE(received(cache, b, 4096), mappedB); // mapped anew (the old mapping is still held)
    EXPECT_EQ(cache.size(), 2u);

    SurfaceCache impatient(8, 0ms);
    auto first = received(impatient, a, 4096);
    EXPECT_NE(received(impatient, a, 4096), first);
    EXPECT_EQ(impatient.size(), 1u);

    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(mappedA->data()[0], 0); // pictures that hold a mapping keep it
}

} // namespace
} // namespace qv::media
