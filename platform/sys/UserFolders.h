#pragma once

#include "platform/sys/Result.h"

#include <filesystem>

namespace qv::sys {

// The user's own folders of the XDG Base Directory rules. A variable counts only when set
// to an absolute path; otherwise the default below the home folder applies. Any thread.
class UserFolders {
public:
    // $HOME, else the password database's home of this user.
    static Result<std::filesystem::path> home();
    // $XDG_STATE_HOME, else ~/.local/state (logs and other state kept between runs).
    static Result<std::filesystem::path> stateHome();
    // $XDG_DATA_HOME, else ~/.local/share (desktop entries live in its "applications").
    static Result<std::filesystem::path> dataHome();
};

} // namespace qv::sys
