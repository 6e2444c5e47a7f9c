/*
 * Installs a bundle by copying it beside the destination, verifying that copy and renaming it into
 * place, in two forms: install() does the steps in this process, and adminShellCommand() only
 * builds the text of a shell command for someone else to run. Both derive their hidden names from
 * the destination and a tag. They differ in how an existing bundle is replaced: install()
 * exchanges the two paths in one operation, while the shell form moves the old bundle aside and
 * puts it back if the second move fails.
 */
#include "installer/AtomicInstall.h"

#include "installer/PayloadVerifier.h"
#include "platform/sys/AtomicRename.h"
#include "platform/sys/ProcessSpawner.h"
#include "platform/sys/ShellQuote.h"

#include <cstdio>
#include <random>
#include <system_error>

namespace qv::installer {

namespace fs = std::filesystem;

namespace {

std::string trimmed(std::string_view text) {
    constexpr std::string_view space = " \t\r\n\v\f";
    const size_t first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(space);
    return std::string(text.substr(first, last - first + 1));
}

// Removes whatever is at the path when the scope ends; errors are ignored.
class RemoveOnExit {
public:
    explicit RemoveOnExit(fs::path path) : path_(std::move(path)) {}
    ~RemoveOnExit() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // A copy would delete the path when the first of the two went out of scope, while the other
    // was still guarding it.
    RemoveOnExit(const RemoveOnExit&) = delete;
    RemoveOnExit& operator=(const RemoveOnExit&) = delete;

private:
    fs::path path_;
};

} // namespace

AtomicInstall::AtomicInstall() : AtomicInstall(Operations{}) {}

AtomicInstall::AtomicInstall(Operations operations) : operations_(std::move(operations)) {
    // Only missing operations are filled in, so a caller can replace one and keep the other real.
    if (!operations_.exchange) operations_.exchange = sys::AtomicRename::exchange;
    if (!operations_.move) operations_.move = sys::AtomicRename::move;
}

std::string AtomicInstall::newTag() {
    std::random_device random;
    unsigned char bytes[16];
    for (auto& b : bytes) b = static_cast<unsigned char>(random());
    // The masks keep the random low bits and force the fixed high ones: 0xAB in byte 6 becomes
    // 0x4B, and 0xFF in byte 8 becomes 0xBF.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    std::string text;
    for (int i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", bytes[i]);
        text += hex;
    }
    return text;
}

fs::path AtomicInstall::stagingPath(const fs::path& dest, const std::string& tag) {
    // Staying in the destination's own folder lets a plain rename finish the install, since a
    // rename cannot cross file systems. For "/opt/App" and tag T this gives "/opt/.App.staging-T".
    return dest.parent_path() / ("." + dest.filename().string() + ".staging-" + tag);
}

fs::path AtomicInstall::previousPath(const fs::path& dest, const std::string& tag) {
    return dest.parent_path() / ("." + dest.filename().string() + ".old-" + tag);
}

sys::Result<void, PayloadError> AtomicInstall::install(const fs::path& src, const fs::path& dest,
                                                       const Log& log) const {
    const fs::path staging = stagingPath(dest, newTag());
    // Set up before the copy starts, so a partial copy is removed too. After a move the name is
    // free and the removal does nothing.
    const RemoveOnExit cleanup(staging);

    std::vector<std::string> argv = operations_.copyCommand;
    argv.push_back(src.string());
    argv.push_back(staging.string());
    auto copy = sys::ProcessSpawner::runAndWait(argv, operations_.copyTimeout);
    if (!copy) return sys::Failure(PayloadError::cannotStart(copy.error()));
    // A child without an exit status counts as -1 and so fails like any nonzero status.
    const int status = copy->exitStatus.value_or(-1);
    if (copy->timedOut || status != 0)
        return sys::Failure(PayloadError::stageFailed("ditto exit=" + std::to_string(status) + " " +
                                                      trimmed(copy->standardError)));

    // The copy is checked, not the source, so that what passed is exactly what gets renamed into
    // place.
    if (auto verified = PayloadVerifier::verify(staging); !verified) return verified;

    std::error_code ec;
    // symlink_status does not follow links, so a dangling link at the destination counts as
    // existing and is exchanged; a plain exists would report it as absent.
    if (fs::exists(fs::symlink_status(dest, ec))) {
        if (int error = operations_.exchange(staging, dest))
            return sys::Failure(
                PayloadError::stageFailed("swap failed: " + sys::AtomicRename::errorText(error)));
        log("swapped staged copy into " + dest.string() + "; removing previous copy");
    } else {
        if (int error = operations_.move(staging, dest))
            return sys::Failure(
                PayloadError::stageFailed("rename failed: " + sys::AtomicRename::errorText(error)));
        log("moved staged copy into " + dest.string());
    }
    return {};
}

std::string AtomicInstall::adminShellCommand(const fs::path& src, const fs::path& dest, const std::string& tag,
                                             const fs::path& codesignProgram) {
    const std::string S = sys::ShellQuote::word(stagingPath(dest, tag).string());
    const std::string O = sys::ShellQuote::word(previousPath(dest, tag).string());
    const std::string D = sys::ShellQuote::word(dest.string());
    // The leading "=" tells codesign that the requirement is given as text and not as the name of
    // a file.
    const std::string R = sys::ShellQuote::word("=" + PayloadVerifier::requirementText());
    const std::string Q = sys::ShellQuote::word(src.string());
    const std::string C = sys::ShellQuote::word(codesignProgram.string());
    // Each step runs only if the one before succeeded, so a failed copy or check leaves the
    // destination untouched. The "if" ends with status 0 when there is no old bundle, which lets a
    // first install go on to the move. After a rollback, "false" keeps the chain failed even
    // though putting the old bundle back worked, so rc is 1. rc is saved before the cleanup
    // because the status of rm would otherwise replace it.
    return "/bin/cp -a --no-preserve=ownership -T " + Q + " " + S +
           " && " + C + " --verify --strict --deep --all-architectures -R " + R + " " + S +
           " && { if [ -e " + D + " ]; then /bin/mv -T " + D + " " + O + "; fi" +
           " && { /bin/mv -T " + S + " " + D + " || { [ -e " + O + " ] && /bin/mv -T " + O + " " + D + "; false; }; }; }" +
           "; rc=$?; /bin/rm -rf " + S + " " + O + "; exit $rc";
}

} // namespace qv::installer
