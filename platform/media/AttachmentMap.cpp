/*
 * Keeps attachments in a vector searched from the front. set() is what keeps keys unique, so
 * lookups and remove() can stop at the first match.
 */
#include "platform/media/AttachmentMap.h"

#include <algorithm>

namespace qv::media {

// The pointer goes into entries_, so it holds only until the map is next changed.
const AttachmentMap::Entry* AttachmentMap::find(std::string_view key) const {
    for (const auto& e : entries_)
        if (e.key == key) return &e;
    return nullptr;
}

void AttachmentMap::set(std::string_view key, AttachmentValue value, AttachmentMode mode) {
    for (auto& e : entries_)
        if (e.key == key) {
            // A replaced key keeps its position, but its mode is overwritten too: leaving the
            // argument out resets it to shouldPropagate.
            e.value = std::move(value);
            e.mode = mode;
            return;
        }
    // A picture's map holds its colour description, three or four keys: one allocation
    // for them rather than one per doubling.
    if (entries_.capacity() == 0) entries_.reserve(4);
    entries_.push_back(Entry{std::string(key), std::move(value), mode});
}

std::optional<AttachmentValue> AttachmentMap::get(std::string_view key) const {
    if (const Entry* e = find(key)) return e->value;
    return std::nullopt;
}

std::optional<AttachmentMode> AttachmentMap::mode(std::string_view key) const {
    if (const Entry* e = find(key)) return e->mode;
    return std::nullopt;
}

std::optional<std::string> AttachmentMap::getString(std::string_view key) const {
    const Entry* e = find(key);
    if (!e) return std::nullopt;
    // A value of another type gives the same empty result as a missing key.
    if (const auto* s = std::get_if<std::string>(&e->value)) return *s;
    return std::nullopt;
}

bool AttachmentMap::remove(std::string_view key) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
    if (it == entries_.end()) return false;
    entries_.erase(it);
    return true;
}

AttachmentMap AttachmentMap::withMode(AttachmentMode mode) const {
    AttachmentMap out;
    // Keys are already unique here, so entries are appended without the search in set(), in their
    // old order.
    for (const auto& e : entries_)
        if (e.mode == mode) out.entries_.push_back(e);
    return out;
}

} // namespace qv::media
