#pragma once

#include <string_view>

namespace qv::io {

// Blocking I/O on a plain file descriptor (a file, a pipe). Any thread.
class FdIo {
public:
    // Writes every byte, repeating short writes and those a signal interrupted (EINTR). False
    // on any other failure, with errno telling why.
    static bool writeAll(int fd, std::string_view bytes);
};

} // namespace qv::io
