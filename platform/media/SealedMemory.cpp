/*
 * Makes or takes in fixed-size shared memory and returns it as a descriptor paired with its
 * mapping. Both routes are a chain of checks that builds the object last, so a failure at any step
 * returns an error and the local descriptor is released. Memory from create() carries a write
 * seal, so adopt() takes it read-only but refuses it with readWrite.
 */
#include "platform/media/SealedMemory.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::media {

namespace {
// Reads errno, so it has to run right after the failed call, before another call can overwrite the
// value.
std::string failure(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}
} // namespace

sys::Result<SealedMemory> SealedMemory::create(size_t size, const char* name) {
    if (size == 0) return sys::Failure(std::string("empty shared memory requested"));
    // Without MFD_ALLOW_SEALING the file would start out with F_SEAL_SEAL set, and F_ADD_SEALS
    // below would fail.
    io::UniqueFd fd(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd) return sys::Failure(failure("memfd_create"));
    if (::ftruncate(fd.get(), off_t(size)) != 0) return sys::Failure(failure("ftruncate"));
    auto mapping = MemoryMapping::map(fd.get(), size, true);
    if (!mapping) return sys::Failure(mapping.error());
    // Sealed once our own writable mapping exists: F_SEAL_FUTURE_WRITE refuses every later
    // writable mapping and write, through any descriptor (a duplicate passed to a peer, or one
    // reopened read-write through /proc), while the mapping made above stays writable.
    if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL) != 0)
        return sys::Failure(failure("F_ADD_SEALS"));
    return SealedMemory(std::move(fd), std::move(*mapping));
}

sys::Result<SealedMemory> SealedMemory::adopt(io::UniqueFd fd, size_t size, Access access) {
    if (!fd) return sys::Failure(std::string("no descriptor"));
    if (size == 0) return sys::Failure(std::string("empty shared memory"));
    const int seals = ::fcntl(fd.get(), F_GET_SEALS);
    if (seals < 0) return sys::Failure(failure("not a sealable memory file (F_GET_SEALS)"));
    if ((seals & (F_SEAL_SHRINK | F_SEAL_GROW)) != (F_SEAL_SHRINK | F_SEAL_GROW))
        return sys::Failure(std::string("shared memory is not sealed against shrinking and growing"));
    // The size is read only after the seals are confirmed: from then on no peer can change it, so
    // the value compared here still holds while the mapping is in use.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return sys::Failure(failure("fstat"));
    if (st.st_size < 0 || uint64_t(st.st_size) != uint64_t(size))
        return sys::Failure("shared memory is " + std::to_string(st.st_size) + " bytes, expected " + std::to_string(size));
    const bool writable = access == Access::readWrite;
    if (writable && (seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)))
        return sys::Failure(std::string("shared memory is sealed against writing"));
    auto mapping = MemoryMapping::map(fd.get(), size, writable);
    if (!mapping) return sys::Failure(mapping.error());
    return SealedMemory(std::move(fd), std::move(*mapping));
}

// If fcntl fails, the result wraps -1, so the caller has to test it before use.
io::UniqueFd SealedMemory::duplicateFd() const {
    return io::UniqueFd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
}

} // namespace qv::media
