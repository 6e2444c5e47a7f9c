#pragma once

#include "platform/sys/Result.h"

#include <filesystem>
#include <string>

namespace qv::sys {

// The main application's login item, kept as an XDG autostart entry:
// $XDG_CONFIG_HOME/autostart/<identifier>.desktop (~/.config when the variable is unset or
// not absolute). The entry starts one program, given as a path; nothing else of the entry
// comes from outside. Any thread; calls on the same item are not serialised against each
// other.
class LoginItem {
public:
    // The login-item service's status values.
    enum Status { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

    LoginItem(std::string identifier, std::filesystem::path program);

    // enabled while the entry is a regular file that does not say Hidden=true, else
    // notRegistered (a FIFO, a link or a directory there is read without blocking: none).
    // (requiresApproval never occurs: autostart asks nobody.)
    Status status() const;
    // Writes the entry (atomically: a new file beside it renamed over it, so a link or a FIFO
    // planted at either name is replaced, never written through). The error names the file
    // and the system's reason.
    Result<bool> registerItem() const;
    // Removes the entry; removing an entry that is not there succeeds.
    Result<bool> unregisterItem() const;

    std::filesystem::path entryPath() const;
    // The entry's text.
    std::string entryText() const;

    // One program path as the Exec key's value: in double quotes, with `"`, `` ` ``, `$` and
    // `\` escaped by a backslash, `%` doubled, and then the string escapes of a desktop
    // entry value applied (so a backslash in the path becomes four in the file).
    static std::string execValue(const std::string& program);

private:
    std::string identifier_;
    std::filesystem::path program_;
};

} // namespace qv::sys
