#pragma once

#include "installer/PayloadError.h"
#include "platform/sys/Result.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qv::installer {

// Puts a bundle at a destination so that the destination holds, at every moment, either the
// complete previous bundle or the complete new one, and never one whose signature failed.
//
// The new bundle is copied next to the destination, under a hidden staging name with a fresh
// tag, the copy's signature is checked, and only then does one rename move it into place
// (exchanging it with an existing destination). Whatever is left at the staging name (the
// previous bundle after an exchange, or a failed copy) is removed on every way out.
//
// Synchronous; runs the copy program and waits for it. Main thread of the installer.
class AtomicInstall {
public:
    using Log = std::function<void(const std::string&)>;

    // What install() does to the file system; the defaults are the real operations, and a
    // test may replace one to make it fail.
    struct Operations {
        // The copy program: these arguments, then the source and the staging path. It copies
        // the source folder to the (new) staging path with modes, times, links and extended
        // attributes kept.
        std::vector<std::string> copyCommand{"/bin/cp", "-a", "-T"};
        std::chrono::seconds copyTimeout{600};
        // Exchange two existing paths; returns 0 or an error number.
        std::function<int(const std::filesystem::path&, const std::filesystem::path&)> exchange;
        // Move a path to a free name; returns 0 or an error number.
        std::function<int(const std::filesystem::path&, const std::filesystem::path&)> move;
    };

    AtomicInstall();
    explicit AtomicInstall(Operations operations);

    // The staged install of src at dest. On success one log line: "moved staged copy
    // into <dest>" or "swapped staged copy into <dest>; removing previous copy". Failures:
    // cannotStart (the copy program did not start), stageFailed "ditto exit=<status>
    // <stderr>", untrusted (the staged copy failed the signature check), stageFailed
    // "swap failed: <reason>" or "rename failed: <reason>".
    sys::Result<void, PayloadError> install(const std::filesystem::path& src,
                                            const std::filesystem::path& dest, const Log& log) const;

    // A fresh random tag: a version-4 UUID in upper-case text form.
    static std::string newTag();
    // <dest folder>/.<dest name>.staging-<tag>
    static std::filesystem::path stagingPath(const std::filesystem::path& dest, const std::string& tag);
    // <dest folder>/.<dest name>.old-<tag>
    static std::filesystem::path previousPath(const std::filesystem::path& dest, const std::string& tag);

    // The same staged install as one /bin/sh command, for running with administrator rights:
    // copy to staging, verify the staged copy with `codesignProgram` against the payload
    // requirement, move an existing destination aside to the previous-copy name, move staging
    // into place (on failure the previous copy goes back and the command fails), then remove
    // staging and the previous copy and exit with the chain's status. Every program is named
    // by its absolute path; every path is quoted. The copy leaves ownership to whoever runs
    // the command (root), so no user can change what the privileged install put in place.
    static std::string adminShellCommand(const std::filesystem::path& src, const std::filesystem::path& dest,
                                         const std::string& tag, const std::filesystem::path& codesignProgram);

private:
    Operations operations_;
};

} // namespace qv::installer
