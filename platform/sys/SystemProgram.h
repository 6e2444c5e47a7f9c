#pragma once

#include <filesystem>
#include <string_view>

namespace qv::sys {

// The system's programs by absolute path, never looked up in $PATH (which another program of
// the user may have put anything in front of). Any thread.
class SystemProgram {
public:
    // /usr/bin/<name>, else /bin/<name>, when it is there and executable; else empty.
    static std::filesystem::path find(std::string_view name);
    // pkexec: $QUORVI_PKEXEC when it is an absolute path (a stand-in, or another polkit front
    // end), else find("pkexec"). Empty when there is none (or the stand-in is not there).
    static std::filesystem::path pkexec();
};

} // namespace qv::sys
