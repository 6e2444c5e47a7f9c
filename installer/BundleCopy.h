#pragma once

#include "platform/sys/Result.h"

#include <filesystem>
#include <string>

namespace qv::installer {

// Copies a bundle folder to a new folder so that what arrives can be trusted by whoever owns
// the copy (root, on the privileged path): every file is read without following links and
// written anew by the caller, so it is owned by the caller; modes are normalised (folders
// 0755, files 0755 when any execute bit was set, else 0644: no setuid, setgid or sticky bit,
// nothing group- or world-writable); a symbolic link is copied as a link only when its target
// is relative and stays inside the bundle. Refused: a source that is itself a symbolic link
// or not a folder, a link that leaves the bundle (absolute, or climbing out), and special
// files (FIFOs, sockets, devices). Nothing is followed out of the source, and a FIFO is
// never opened. On failure what was copied stays at `to` for the caller to remove.
// Synchronous; any thread.
class BundleCopy {
public:
    struct Error {
        // A payload that must not be installed (a link out, a special file, a linked
        // bundle), as opposed to a copy that failed (errorNumber: ENOSPC, EACCES...).
        bool refused = false;
        int errorNumber = 0;
        std::string text;
    };

    // `to` must not exist; its parent must. The error names the entry and the reason:
    // "Quorvi.app is a symbolic link", "Quorvi.app/Contents/x: a FIFO is not allowed in a
    // bundle", "Quorvi.app/Contents/link: the symbolic link leaves the bundle (-> /etc/passwd)",
    // "Quorvi.app/Contents/MacOS/QuorviMac: No space left on device".
    static sys::Result<void, Error> copy(const std::filesystem::path& from, const std::filesystem::path& to);
};

} // namespace qv::installer
