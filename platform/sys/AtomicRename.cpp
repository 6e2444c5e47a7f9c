#include "platform/sys/AtomicRename.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qv::sys {

namespace {
#ifndef RENAME_EXCHANGE
constexpr unsigned kRenameExchange = 1u << 1;
#else
constexpr unsigned kRenameExchange = RENAME_EXCHANGE;
#endif
} // namespace

AtomicRename::Error AtomicRename::Error::fromNumber(int number) {
    return Error{number, std::strerror(number)};
}

Result<void, AtomicRename::Error> AtomicRename::exchange(const std::filesystem::path& a,
                                                         const std::filesystem::path& b) {
    // Through the system call itself: the C library's wrapper is missing from older releases.
    if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), kRenameExchange) == 0) return {};
    return Failure(Error::fromNumber(errno));
}

Result<void, AtomicRename::Error> AtomicRename::move(const std::filesystem::path& from,
                                                     const std::filesystem::path& to) {
    if (std::rename(from.c_str(), to.c_str()) == 0) return {};
    return Failure(Error::fromNumber(errno));
}

} // namespace qv::sys
