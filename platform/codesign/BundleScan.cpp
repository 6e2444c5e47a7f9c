/*
 * Resolves symbolic links of a bundle against the finished listing instead of the disk.
 * linkStaysInside splits a target into components and walks them through the directories and files
 * maps, splicing in the target of each further link it meets. The maps must therefore be filled
 * completely before it is called.
 */
#include "platform/codesign/BundleScan.h"

#include <algorithm>
#include <deque>

namespace qv::codesign {

namespace {

constexpr int kMaxLinkHops = 40;

std::deque<std::string> split(const std::string& path) {
    std::deque<std::string> parts;
    size_t start = 0;
    // The bound includes path.size() so that a trailing slash yields a last empty part. The result
    // has at least one part, even for an empty path, which lets linkStaysInside pop the link's own
    // name unconditionally.
    while (start <= path.size()) {
        const size_t slash = path.find('/', start);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        parts.push_back(path.substr(start, end - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return parts;
}

std::string join(const std::vector<std::string>& parts) {
    std::string path;
    for (const auto& part : parts) {
        if (!path.empty()) path += '/';
        path += part;
    }
    return path;
}

} // namespace

bool BundleScan::linkStaysInside(const std::string& path) const {
    auto link = files.find(path);
    if (link == files.end() || link->second.kind != ResourceEntry::Kind::symlink) return false;

    // The folder the link sits in, then the components still to walk.
    std::vector<std::string> at;
    auto linkParts = split(path);
    linkParts.pop_back();
    at.assign(linkParts.begin(), linkParts.end());

    const std::string& firstTarget = link->second.target;
    if (firstTarget.empty() || firstTarget.front() == '/') return false;
    std::deque<std::string> pending = split(firstTarget);
    int hops = 0;

    while (!pending.empty()) {
        const std::string part = pending.front();
        pending.pop_front();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // An empty `at` is the bundle folder itself. From "Contents/x", the target ".." ends
            // there and is accepted, while "../.." is refused.
            if (at.empty()) return false;
            at.pop_back();
            continue;
        }
        at.push_back(part);
        const std::string current = join(at);
        if (directories.count(current)) continue;
        auto entry = files.find(current);
        // The signature file left out of the scan is not in `files`, so a link to it fails here.
        if (entry == files.end()) return false;
        if (entry->second.kind == ResourceEntry::Kind::file) {
            // A file can only end the walk.
            if (pending.end() != std::find_if(pending.begin(), pending.end(),
                                              [](const std::string& p) { return !p.empty() && p != "."; }))
                return false;
            continue;
        }
        // Ends cycles: a link that names itself is met again on each round until the 41st hop is
        // refused.
        if (++hops > kMaxLinkHops) return false;
        const std::string& target = entry->second.target;
        if (target.empty() || target.front() == '/') return false;
        // A target is relative to the folder holding the link, so the link's name goes and the
        // target's parts come before what is still pending. With Contents/b -> "d", walking "b/c"
        // from Contents leaves "d", "c" pending and reaches Contents/d/c.
        at.pop_back();
        auto more = split(target);
        pending.insert(pending.begin(), more.begin(), more.end());
    }
    return true;
}

} // namespace qv::codesign
