#pragma once

#include "platform/log/Logger.h"
#include "platform/sys/Result.h"

#include <filesystem>
#include <string>

namespace qv::core {

// Copies the running bundle into the Applications folder: an ordinary copy first (the
// destination removed, `cp -a` from an argument vector, extended attributes cleared), and
// where that is refused one command run with administrator rights through
// `pkexec /bin/sh -c COMMAND` (polkit asks for the password; pkexec by its absolute path,
// sys::SystemProgram::pkexec).
// Main thread; blocks while copying and while the password prompt is up.
class ApplicationMover {
public:
    struct Outcome {
        enum class Kind { alreadyThere, copied, failed };
        Kind kind = Kind::failed;
        // For failed: why, for the user (the privileged command's message, else the copy's).
        std::string reason;
    };

    // `<Applications folder>/Quorvi.app`.
    static std::filesystem::path destination();

    // alreadyThere when `source` is the destination (the same path once normalised, or the
    // same folder reached another way: then nothing is removed). Logs the fallback line.
    static Outcome copy(const std::filesystem::path& source, const std::filesystem::path& destination,
                        const log::Logger& log);

    // The privileged command line: creates the Applications folder when missing, removes
    // the destination, copies the source with its metadata but without extended
    // attributes. Every path is one single-quoted shell word.
    static std::string privilegedCommand(const std::filesystem::path& source, const std::filesystem::path& destination);

    // Puts the copy into the desktop's application menu: the desktop entry of
    // sys::ApplicationEntry (its Icon= the bundle's icon) in `folder`. Its path, or why not.
    static sys::Result<std::filesystem::path> registerEntry(const std::filesystem::path& destination,
                                                            const std::filesystem::path& folder);

    // Whether the two paths name the same bundle.
    static bool sameBundle(const std::filesystem::path& a, const std::filesystem::path& b);
};

} // namespace qv::core
