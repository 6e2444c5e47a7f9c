#pragma once

#include "installer/PayloadError.h"
#include "platform/sys/Result.h"

#include <filesystem>
#include <functional>
#include <string>

namespace qv::installer {

// Puts a bundle at a destination so that the destination holds, at every moment, either the
// complete previous bundle or the complete new one, and never one whose signature failed.
//
// Steps (each named to the step hook before it runs): "clean" removes staging and previous
// copies that earlier, killed installs left beside the destination; "copy" copies the new
// bundle next to the destination under a hidden staging name with a fresh tag (BundleCopy:
// owned by whoever runs this, modes normalised, links out of the bundle and special files
// refused); "verify" checks the staged copy's signature; "swap" puts it in place with ONE
// rename (renameat2 RENAME_EXCHANGE with an existing destination, a plain rename where there
// is none); "remove" removes what is left at the staging name (the previous bundle after an
// exchange). A failed install removes its staging copy too. Killed at any point, the
// destination is the complete old or the complete new bundle; what a kill leaves beside it
// is removed by the next install's "clean".
//
// The same code runs the ordinary install (as the user) and the privileged one
// (quorvi-install-privileged, as root). Synchronous; main thread of the installer.
class AtomicInstall {
public:
    using Log = std::function<void(const std::string&)>;
    using Verify = std::function<sys::Result<void, PayloadError>(const std::filesystem::path& staged)>;

    // What install() does to the file system; the defaults are the real operations, and a
    // test may replace one to make it fail.
    struct Operations {
        // Exchange two existing paths; returns 0 or an error number.
        std::function<int(const std::filesystem::path&, const std::filesystem::path&)> exchange;
        // Move a path to a free name; returns 0 or an error number.
        std::function<int(const std::filesystem::path&, const std::filesystem::path&)> move;
        // The signature check of the staged copy (default: PayloadVerifier::verify).
        Verify verify;
        // Called with the name of each step just before it runs (tests stop or kill there).
        std::function<void(const char* step)> step;
    };

    AtomicInstall();
    explicit AtomicInstall(Operations operations);

    // The staged install of src at dest; dest's folder is created when missing. On success
    // the log has "moved staged copy into <dest>" or "swapped staged copy into <dest>;
    // removing previous copy" (and "removed <name> left by an earlier install" for each stale
    // copy). Failures: stageFailed "cannot create the folder <folder>: <reason>", untrusted
    // (a link out, a special file, a linked bundle, or the staged copy failed the signature
    // check), stageFailed "copy failed: <entry>: <reason>", stageFailed "swap failed:
    // <reason>" or "rename failed: <reason>"; a stageFailed carries the error number.
    sys::Result<void, PayloadError> install(const std::filesystem::path& src,
                                            const std::filesystem::path& dest, const Log& log) const;

    // Removes ".<name>.staging-*" and ".<name>.old-*" beside dest, logging each.
    static void removeStaleCopies(const std::filesystem::path& dest, const Log& log);

    // A fresh random tag: a version-4 UUID in upper-case text form.
    static std::string newTag();
    // <dest folder>/.<dest name>.staging-<tag>
    static std::filesystem::path stagingPath(const std::filesystem::path& dest, const std::string& tag);
    // <dest folder>/.<dest name>.old-<tag>
    static std::filesystem::path previousPath(const std::filesystem::path& dest, const std::string& tag);

private:
    Operations operations_;
};

} // namespace qv::installer
