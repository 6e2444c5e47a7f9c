/*
 * Closes the old descriptor only after the new one is stored.
 */
#include "platform/io/UniqueFd.h"

#include <unistd.h>

namespace qv::io {

void UniqueFd::reset(int fd) {
    int old = std::exchange(fd_, fd);
    if (old >= 0) ::close(old);
}

} // namespace qv::io
