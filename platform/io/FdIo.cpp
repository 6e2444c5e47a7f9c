/*
 * Writes a whole buffer to a descriptor, looping until nothing is left.
 */
#include "platform/io/FdIo.h"

#include <cerrno>
#include <unistd.h>

namespace qv::io {

bool FdIo::writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // Drops just the bytes taken: 4 written of 10 leave 6 for the next pass.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

} // namespace qv::io
