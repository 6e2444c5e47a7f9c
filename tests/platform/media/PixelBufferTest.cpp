/*
 * Exercises pixel buffers from format codes and plane geometry through attachments to sharing and
 * copying pixels. Ordinary buffers come from make(), which lets the library choose the layout. The
 * sharing tests instead take sealed memory and a list of planes to createWithSurface, which must
 * refuse a layout that the memory cannot hold. The copy test builds its own layouts with
 * numbered(), whose guard page turns an access past the last sample into a crash.
 */
#include "platform/media/PixelBuffer.h"
#include "platform/media/FourCC.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qv::media {
namespace {

// A failed creation is only recorded by the expectation; value() is still called afterwards, so
// callers must pass a size and format that are expected to work.
std::shared_ptr<PixelBuffer> make(int w, int h, uint32_t format, bool surface = true) {
    auto made = PixelBuffer::create(w, h, format, surface);
    EXPECT_TRUE(made.ok());
    return made.value();
}

TEST(FourCCTest, FirstCharacterIsMostSignificant) {
    // The bytes are the characters in reading order: '4' is 0x34, '2' 0x32, '0' 0x30 and 'v' 0x76.
    EXPECT_EQ(kPixelFormat420v, 0x34323076u);
    EXPECT_EQ(FourCC::toString(kPixelFormatBGRA), "BGRA");
    EXPECT_EQ(FourCC::fromString("420v"), kPixelFormat420v);
    // Three characters are refused rather than padded to four.
    EXPECT_EQ(FourCC::fromString("420"), std::nullopt);
    // The leading byte 0x01 is not printable, so it comes out as a four-character escape, while
    // 0x41, 0x42 and 0x43 come out as ABC.
    EXPECT_EQ(FourCC::toString(0x01414243), "\\x01ABC");
}

TEST(PixelBufferTest, NV12PlanesCoverOddSizes) {
    auto b = make(1366, 769, kPixelFormat420v);
    ASSERT_EQ(b->planeCount(), 2u);
    EXPECT_EQ(b->widthOfPlane(0), 1366);
    EXPECT_EQ(b->heightOfPlane(0), 769);
    // Chroma has half the size, rounded up so that the last odd row keeps its colour: 1366 / 2 =
    // 683 columns, and (769 + 1) / 2 = 385 rows.
    EXPECT_EQ(b->widthOfPlane(1), 683);
    EXPECT_EQ(b->heightOfPlane(1), 385);
    // Each chroma column holds a Cb and a Cr byte, so a row needs at least 683 * 2 = 1366 bytes.
    EXPECT_GE(b->bytesPerRowOfPlane(1), 683u * 2);
    EXPECT_EQ(b->bytesPerRowOfPlane(0) % 64, 0u);
    // Writing every byte of both planes stays inside the memory (ASan would object).
    for (size_t p = 0; p < 2; ++p)
        for (int y = 0; y < b->heightOfPlane(p); ++y)
            std::memset(b->baseAddressOfPlane(p) + size_t(y) * b->bytesPerRowOfPlane(p), 0x80,
                        size_t(b->widthOfPlane(p)) * (p ? 2 : 1));
    EXPECT_TRUE(b->isIOSurfaceBacked());
    // The surface may be larger than the pixel data, but never smaller.
    EXPECT_GE(b->surface()->size(), b->dataSize());
}

TEST(PixelBufferTest, RefusesBadFormatsAndSizes) {
    EXPECT_EQ(PixelBuffer::create(0, 10, kPixelFormat420v).error(), status::invalidSize);
    EXPECT_EQ(PixelBuffer::create(10, 20000, kPixelFormatBGRA).error(), status::invalidSize);
    EXPECT_EQ(PixelBuffer::create(10, 10, FourCC::make("y420")).error(),
              status::invalidPixelFormat);
}

TEST(PixelBufferTest, HeapBufferHasNoSurface) {
    auto b = make(64, 32, kPixelFormatBGRA, false);
    EXPECT_FALSE(b->isIOSurfaceBacked());
    EXPECT_EQ(b->surface(), nullptr);
    // Four bytes for each of 64 pixels make 256; the row may be padded beyond that.
    EXPECT_GE(b->bytesPerRow(), 256u);
}

TEST(PixelBufferTest, AttachmentsReplaceAndRemove) {
    auto b = make(16, 16, kPixelFormat420v);
    b->setAttachment(attachment::colorPrimaries, std::string(attachment::itu_R_709_2));
    // Setting the same key again replaces both the value and the mode, so the first value must not
    // survive beside it.
    b->setAttachment(attachment::colorPrimaries, std::string(attachment::itu_R_2020),
                     AttachmentMode::shouldNotPropagate);
    b->setAttachment("Count", int64_t(3));
    EXPECT_EQ(b->attachmentString(attachment::colorPrimaries), std::string(attachment::itu_R_2020));
    EXPECT_EQ(b->attachments().mode(attachment::colorPrimaries), AttachmentMode::shouldNotPropagate);
    // Only "Count" is left in this mode: it was set without naming one, and the colour primaries
    // have just moved to shouldNotPropagate.
    EXPECT_EQ(b->attachments().withMode(AttachmentMode::shouldPropagate).size(), 1u);
    EXPECT_EQ(b->attachmentString("Count"), std::nullopt); // not a string
    b->removeAttachment("Count");
    EXPECT_EQ(b->attachments().size(), 1u);
    b->removeAllAttachments();
    EXPECT_TRUE(b->attachments().empty());
}

// Another process maps the pixels through the descriptor and sees the same memory, as it
// changes; it cannot change it in any way, while the creator still writes through its own
// mapping.
TEST(PixelBufferTest, SurfaceCrossesToAnotherProcessWithoutCopyAndOnlyItsCreatorWritesIt) {
    auto b = make(320, 240, kPixelFormat420v);
    // The marks sit at different offsets in the two planes, so the child finds both only if it
    // applies the plane offsets correctly.
    b->baseAddressOfPlane(0)[0] = 42;
    b->baseAddressOfPlane(1)[1] = 77;
    const size_t size = b->surface()->size();
    // The layout and size are taken before the fork, so the child can rebuild the buffer from them
    // and the descriptor alone.
    const auto planes = b->planes();
    io::UniqueFd sent = b->surface()->duplicateFd();
    ASSERT_TRUE(sent.valid());
    // Two pipes keep the processes in step: the child reports on seen once it has read the first
    // values, and the parent answers on go after its later write.
    int seen[2];
    int go[2];
    ASSERT_EQ(pipe(seen), 0);
    ASSERT_EQ(pipe(go), 0);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child reports through exit codes and leaves with _exit, so it never returns into the
    // test runner or runs the parent's exit handlers.
    if (child == 0) {
        // The raw number is borrowed; sent keeps ownership until it is moved into adopt further
        // down, after the refused attempts.
        const int fd = sent.get();
        // A duplicate is handed over here, because adopt takes ownership of what it receives and
        // sent is still needed.
        if (SealedMemory::adopt(io::UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)), size,
                                SealedMemory::Access::readWrite).ok())
            _exit(10);
        // Every other way to write the memory, each refused.
        if (::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) != MAP_FAILED) _exit(11);
        const uint8_t byte = 1;
        if (::pwrite(fd, &byte, 1, 0) >= 0) _exit(12);
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        // Opening through /proc asks for fresh access rights instead of inheriting those of the
        // descriptor. The open itself may succeed or fail; what matters is that neither a mapping
        // nor a write through it works.
        const int reopened = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (reopened >= 0 && ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, reopened, 0) != MAP_FAILED)
            _exit(13);
        if (reopened >= 0 && ::pwrite(reopened, &byte, 1, 0) >= 0) _exit(14);
        void* readOnly = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        if (readOnly == MAP_FAILED) _exit(15);
        // A mapping that starts read-only must not be upgraded later either.
        if (::mprotect(readOnly, size, PROT_READ | PROT_WRITE) == 0) _exit(16);
        ::munmap(readOnly, size);

        auto memory = SealedMemory::adopt(std::move(sent), size, SealedMemory::Access::readOnly);
        if (!memory.ok()) _exit(2);
        auto peer = PixelBuffer::createWithSurface(std::move(memory).value(), 320, 240,
                                                   kPixelFormat420v, planes);
        if (!peer.ok()) _exit(3);
        const auto& p = *peer.value();
        if (p.baseAddressOfPlane(0)[0] != 42 || p.baseAddressOfPlane(1)[1] != 77) _exit(4);
        // By now the child has its mapping and has checked the old values, so the parent's next
        // write can only be seen through shared memory, not through a copy made at mapping time.
        if (::write(seen[1], "r", 1) != 1) _exit(5);
        char c = 0;
        if (::read(go[0], &c, 1) != 1) _exit(6);
        if (p.baseAddressOfPlane(0)[1] != 99) _exit(7); // the creator's later write
        _exit(0);
    }
    ::close(seen[1]); // a child that exits early ends the read below
    ::close(go[0]);
    char c = 0;
    // If the child left early, the read returns 0 at end of file, the handshake is skipped, and
    // the exit code below tells which step failed.
    if (::read(seen[0], &c, 1) == 1) {
        b->baseAddressOfPlane(0)[1] = 99;
        EXPECT_EQ(::write(go[1], "g", 1), 1);
    }
    ::close(seen[0]);
    ::close(go[1]);
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "10: writable adopt, 11: writable mapping, 12: write, "
                                     "13/14: the same reopened, 15: no read-only mapping, 16: mprotect";
    // The child tried to write 1 to this byte, so 42 shows that the refused writes changed
    // nothing.
    EXPECT_EQ(b->baseAddressOfPlane(0)[0], 42);
}

TEST(SealedMemoryTest, AdoptRefusesUnsealedWrongSizeAndForeignDescriptors) {
    // An unsealed memfd: the peer could shrink it under our mapping.
    io::UniqueFd plain(memfd_create("plain", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    ASSERT_EQ(ftruncate(plain.get(), 4096), 0);
    // The size is right here, so the missing seals are the only reason to refuse, which the
    // message must name.
    auto r1 = SealedMemory::adopt(std::move(plain), 4096, SealedMemory::Access::readOnly);
    ASSERT_TRUE(!r1.ok());
    EXPECT_NE(r1.error().find("not sealed"), std::string::npos);

    // Sealed, but not the announced size.
    auto made = SealedMemory::create(8192, "sized");
    ASSERT_TRUE(made.ok());
    // The memory has 8192 bytes but 16384 are announced; a mapping of that length would fault when
    // read beyond the end of the file.
    auto r2 = SealedMemory::adopt(made.value().duplicateFd(), 16384,
                                  SealedMemory::Access::readOnly);
    EXPECT_TRUE(!r2.ok());
    auto r3 =
        SealedMemory::adopt(made.value().duplicateFd(), 8192, SealedMemory::Access::readOnly);
    ASSERT_TRUE(r3.ok());
    EXPECT_FALSE(r3.value().writable());

    // Not a memory file at all.
    io::UniqueFd devnull(open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(!
        SealedMemory::adopt(std::move(devnull), 4096, SealedMemory::Access::readOnly).ok());

    // The seals hold: the memory cannot be resized.
    EXPECT_NE(ftruncate(made.value().fd(), 100), 0);
}

TEST(PixelBufferTest, SurfaceLayoutMustFitTheMemory) {
    auto made = SealedMemory::create(4096, "small");
    ASSERT_TRUE(made.ok());
    // At 320x240 this format needs at least 320 * 240 * 3 / 2 = 115200 bytes, far more than the
    // 4096 available.
    auto planes = PixelBuffer::standardPlanes(320, 240, kPixelFormat420v);
    ASSERT_TRUE(planes);
    auto r = PixelBuffer::createWithSurface(std::move(made).value(), 320, 240,
                                            kPixelFormat420v, *planes);
    ASSERT_TRUE(!r.ok());
    EXPECT_EQ(r.error(), status::invalidArgument);

    size_t total = 0;
    planes = PixelBuffer::standardPlanes(64, 64, kPixelFormat420v, &total);
    auto big = SealedMemory::create(total, "exact");
    auto shifted = *planes;
    // Only 10 bytes remain after this offset, while the chroma plane has 32 rows of at least 64
    // bytes.
    shifted[1].offset = total - 10; // chroma plane running off the end
    EXPECT_EQ(PixelBuffer::createWithSurface(std::move(big).value(), 64, 64,
                                                              kPixelFormat420v, shifted).error(),
              status::invalidArgument);
}

// A buffer of this layout over memory whose first `memorySize` bytes are numbered and
// whose page after them may not be touched at all (a fault ends the test).
std::shared_ptr<PixelBuffer> numbered(int w, int h, uint32_t format, std::vector<PixelBuffer::Plane> planes,
                                      size_t memorySize, uint8_t seed) {
    // Protection works on whole pages, so memorySize must be a multiple of the page size for the
    // guard to start exactly behind it.
    const size_t guard = size_t(::sysconf(_SC_PAGESIZE));
    auto memory = SealedMemory::create(memorySize + guard, "numbered");
    EXPECT_TRUE(memory.ok());
    // Multiplying by 7 gives 256 different values before the pattern repeats. Two buffers with
    // seeds 1 and 2 differ by one at each offset, so a byte that was not copied shows up.
    for (size_t i = 0; i < memorySize; ++i) memory.value().data()[i] = uint8_t(i * 7 + seed);
    EXPECT_EQ(::mprotect(memory.value().data() + memorySize, guard, PROT_NONE), 0);
    auto made = PixelBuffer::createWithSurface(std::move(memory).value(), w, h, format, std::move(planes));
    EXPECT_TRUE(made.ok());
    return made.ok() ? made.value() : nullptr;
}

// Every sample of every plane arrives, whether the two buffers share a layout (one copy of
// the whole span), their strides (a copy per plane) or neither (row by row), and nothing is read or written past the last row's
// last sample (a received buffer's memory may end there): a guard page follows it.
TEST(PixelBufferTest, CopyPixelsCopiesEverySampleOfAnyLayout) {
    // The source's layout against a standard destination's.
    enum class Layout { same, planesApart, widerAndReversed };
    struct Case {
        const char* name;
        int width, height;
        uint32_t format;
        Layout layout;
    };
    const Case cases[] = {{"odd-size NV12, same layout", 1366, 769, kPixelFormat420v, Layout::same},
                          {"NV12, planes apart as a decoder lays them out", 1366, 769, kPixelFormat420v,
                           Layout::planesApart},
                          {"NV12, planes reversed and wider", 200, 48, kPixelFormat420v, Layout::widerAndReversed},
                          {"BGRA, same layout", 100, 50, kPixelFormatBGRA, Layout::same},
                          {"BGRA, different stride", 100, 50, kPixelFormatBGRA, Layout::widerAndReversed}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool nv12 = c.format == kPixelFormat420v;
        std::vector<PixelBuffer::Plane> planes = *PixelBuffer::standardPlanes(c.width, c.height, c.format);
        if (c.layout == Layout::planesApart) {
            planes[1].offset += 4096 + 128; // the same strides: a copy per plane
        } else if (c.layout == Layout::widerAndReversed) {
            for (auto& plane : planes) plane.bytesPerRow += 64; // row by row
            if (nv12) {
                planes[1].offset = 0;
                // Luma starts where the chroma rows end: with a chroma stride of 320 and 24 rows,
                // at byte 7680.
                planes[0].offset = planes[1].bytesPerRow * size_t(planes[1].height);
            }
        }
        // Counts the samples without row padding: for a width of 200, NV12 has 200 luma bytes and
        // 100 * 2 chroma bytes; BGRA has 4 bytes per pixel.
        auto rowBytes = [&](size_t p) { return size_t(planes[p].width) * (nv12 ? (p ? 2 : 1) : 4); };
        // The end is that of the furthest sample. The last row counts with its samples alone,
        // since the padding after it need not exist.
        size_t end = 0;
        for (size_t p = 0; p < planes.size(); ++p)
            end = std::max(end, planes[p].offset + planes[p].bytesPerRow * size_t(planes[p].height - 1) + rowBytes(p));
        // Rounds up to whole pages: with 4096-byte pages, an end of 10000 gives 12288, and the
        // planes then move up by 2288.
        const size_t page = size_t(::sysconf(_SC_PAGESIZE)), memorySize = (end + page - 1) / page * page;
        for (auto& plane : planes) plane.offset += memorySize - end; // the last sample is just before the guard page
        auto from = numbered(c.width, c.height, c.format, planes, memorySize, 1);
        std::shared_ptr<PixelBuffer> to;
        // The shared layout has a guard page behind the destination too, so a write past its end
        // faults as well as a read past the source's.
        if (c.layout == Layout::same) {
            to = numbered(c.width, c.height, c.format, planes, memorySize, 2);
        } else {
            to = make(c.width, c.height, c.format);
        }
        ASSERT_TRUE(from && to);
        // Confirms that the case sets up what it claims; if a standard layout happened to match,
        // the slower copy paths would go untested.
        ASSERT_EQ(from->planes() == to->planes(), c.layout == Layout::same);
        ASSERT_TRUE(PixelBuffer::copyPixels(*from, *to));
        for (size_t p = 0; p < planes.size(); ++p)
            for (int y = 0; y < from->heightOfPlane(p); ++y)
                ASSERT_EQ(std::memcmp(to->baseAddressOfPlane(p) + size_t(y) * to->bytesPerRowOfPlane(p),
                                      from->baseAddressOfPlane(p) + size_t(y) * from->bytesPerRowOfPlane(p),
                                      rowBytes(p)),
                          0)
                    << "plane " << p << " row " << y;
    }
    // Another size or format: nothing is copied.
    auto a = make(64, 32, kPixelFormat420v), b = make(64, 34, kPixelFormat420v), c = make(64, 32, kPixelFormatBGRA);
    a->baseAddress()[0] = 9;
    EXPECT_FALSE(PixelBuffer::copyPixels(*a, *b));
    EXPECT_FALSE(PixelBuffer::copyPixels(*a, *c));
    EXPECT_FALSE(PixelBuffer::copyPixels(*a, *a));
    // A new buffer starts at zero, so a refused copy that had still moved bytes would leave the 9
    // here.
    EXPECT_EQ(b->baseAddress()[0], 0);
}

} // namespace
} // namespace qv::media
