#include "installer/AtomicInstall.h"

#include "installer/BundleCopy.h"
#include "installer/PayloadVerifier.h"
#include "platform/sys/AtomicRename.h"

#include <cstdio>
#include <random>
#include <system_error>

namespace qv::installer {

namespace fs = std::filesystem;

namespace {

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
    if (!operations_.exchange) operations_.exchange = sys::AtomicRename::exchange;
    if (!operations_.move) operations_.move = sys::AtomicRename::move;
    if (!operations_.verify) operations_.verify = PayloadVerifier::verify;
    if (!operations_.step) operations_.step = [](const char*) {};
}

std::string AtomicInstall::newTag() {
    std::random_device random;
    unsigned char bytes[16];
    for (auto& b : bytes)
        b = static_cast<unsigned char>(random());
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    std::string text;
    for (int i = 0; i < 16; ++i) {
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

void AtomicInstall::removeStaleCopies(const fs::path& dest, const Log& log) {
    const std::string name = dest.filename().string();
    const std::string staging = "." + name + ".staging-";
    const std::string previous = "." + name + ".old-";
    std::error_code ec;
    for (fs::directory_iterator it(dest.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        if (entry.rfind(staging, 0) != 0 && entry.rfind(previous, 0) != 0) continue;
        std::error_code removed;
        fs::remove_all(it->path(), removed);
        log(removed ? "could not remove " + entry + " left by an earlier install: " + removed.message()
                    : "removed " + entry + " left by an earlier install");
    }
}

sys::Result<void, PayloadError> AtomicInstall::install(const fs::path& src, const fs::path& dest,
                                                       const Log& log) const {
    const fs::path folder = dest.parent_path();
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        fs::create_directories(folder, ec);
        if (ec && !fs::is_directory(folder))
            return sys::Failure(PayloadError::stageFailed(
                "cannot create the folder " + folder.string() + ": " + ec.message(), ec.value()));
        fs::permissions(folder, fs::perms(0755), ec);
    }
    operations_.step("clean");
    removeStaleCopies(dest, log);

    const fs::path staging = stagingPath(dest, newTag());
    operations_.step("copy");
    const RemoveOnExit cleanup(staging);
    if (auto copied = BundleCopy::copy(src, staging); !copied) {
        if (copied.error().refused) return sys::Failure(PayloadError::untrusted(copied.error().text));
        return sys::Failure(
            PayloadError::stageFailed("copy failed: " + copied.error().text, copied.error().errorNumber));
    }

    operations_.step("verify");
    if (auto verified = operations_.verify(staging); !verified) return verified;

    operations_.step("swap");
    if (fs::exists(fs::symlink_status(dest, ec))) {
        if (int error = operations_.exchange(staging, dest))
            return sys::Failure(
                PayloadError::stageFailed("swap failed: " + sys::AtomicRename::errorText(error), error));
        log("swapped staged copy into " + dest.string() + "; removing previous copy");
    } else {
        if (int error = operations_.move(staging, dest))
            return sys::Failure(
                PayloadError::stageFailed("rename failed: " + sys::AtomicRename::errorText(error), error));
        log("moved staged copy into " + dest.string());
    }
    operations_.step("remove");
    return {};
}

} // namespace qv::installer
