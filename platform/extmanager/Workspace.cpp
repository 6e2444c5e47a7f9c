/*
 * Checks that a text has the outline of a URL, and separately hands a URL to the desktop's opener
 * or to a test function kept under a lock.
 */
#include "platform/extmanager/Workspace.h"

#include "platform/dispatch/Mutex.h"
#include "platform/sys/ProcessSpawner.h"

#include <cctype>
#include <chrono>

namespace qv::extmanager {

namespace {

dispatch::Mutex openerLock;
std::function<bool(const std::string&)> testOpener GUARDED_BY(openerLock);

} // namespace

std::optional<std::string> Workspace::url(const std::string& text) {
    const auto colon = text.find(':');
    // Refuses a missing colon, an empty scheme as in ":x", and an empty remainder as in "http:"
    // (colon at 4, size 5).
    if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return std::nullopt;
    if (!std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
    for (size_t i = 1; i < colon; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7f) return std::nullopt;
    return text;
}

bool Workspace::openURL(const std::string& url) {
    // Copied under the lock but called after its release, so a test function may itself call
    // setOpenerForTesting without deadlock.
    std::function<bool(const std::string&)> opener;
    {
        dispatch::MutexLocker lock(openerLock);
        opener = testOpener;
    }
    if (opener) return opener(url);
    auto run = sys::ProcessSpawner::runAndWait({"xdg-open", url}, std::chrono::seconds(5));
    // An empty run, or one that has no exit status, counts as not opened.
    return run && run->exitStatus && *run->exitStatus == 0;
}

void Workspace::setOpenerForTesting(std::function<bool(const std::string&)> opener) {
    dispatch::MutexLocker lock(openerLock);
    testOpener = std::move(opener);
}

} // namespace qv::extmanager
