/*
 * Checks that a mapping made from a descriptor shares its pages with other mappings of the same
 * file, and that a refused mapping carries a readable reason. PageFile supplies one writable and
 * one read-only descriptor to the same page.
 */
#include "platform/media/MemoryMapping.h"
#include "platform/io/UniqueFd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace qv::media {
namespace {

// A memory file of one page, opened again read-only through /proc.
struct PageFile {
    PageFile() : fd(::memfd_create("qv-mapping-test", MFD_CLOEXEC)) {
        EXPECT_EQ(::ftruncate(fd.get(), 4096), 0);
        // A duplicate would keep the first descriptor's read-write access; opening the /proc path
        // creates a separate open file with read-only access.
        readOnly = io::UniqueFd(::open(("/proc/self/fd/" + std::to_string(fd.get())).c_str(), O_RDONLY | O_CLOEXEC));
    }
    io::UniqueFd fd;
    io::UniqueFd readOnly;
};

TEST(MemoryMappingTest, MapsAndSharesThePages) {
    PageFile file;
    auto writer = MemoryMapping::map(file.fd.get(), 4096, true);
    ASSERT_TRUE(writer) << writer.error();
    auto reader = MemoryMapping::map(file.readOnly.get(), 4096, false);
    ASSERT_TRUE(reader) << reader.error();
    // Index 4095 is the last byte of the 4096-byte page, so the whole length must be mapped in
    // both.
    writer->data()[4095] = 0x5A;
    EXPECT_EQ(reader->data()[4095], 0x5A);
    EXPECT_FALSE(reader->writable());
}

TEST(MemoryMappingTest, AFailureSaysWhy) {
    PageFile file;
    struct Case {
        int fd;
        size_t size;
        bool writable;
        const char* error;
    } cases[] = {
        {-1, 4096, false, "mmap: no descriptor"},
        {file.fd.get(), 0, false, "mmap: nothing to map (0 bytes)"},
        {file.readOnly.get(), 4096, true, "mmap: Permission denied"}, // writable, shared, read-only file
    };
    for (const auto& c : cases) {
        auto mapping = MemoryMapping::map(c.fd, c.size, c.writable);
        ASSERT_FALSE(mapping);
        EXPECT_EQ(mapping.error(), c.error);
    }
}

} // namespace
} // namespace qv::media
