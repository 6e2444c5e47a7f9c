/*
 * Translates between the camera service's object ids, which are told apart by connection, and ids
 * unique in this process. The model and both id maps change only in apply(), under one lock, so a
 * lookup sees either the old state or the new one, whole. Lookups take the generation into account
 * because a Remote fetched by an earlier call may have outlived its model by the time it is used.
 */
#include "platform/camera/CMIOObjectTable.h"

namespace qv::camera {

namespace {

CMIOObjectPropertyAddress global(uint32_t selector) {
    return {selector, kCMIOObjectPropertyScopeGlobal, kCMIOObjectPropertyElementMain};
}

} // namespace

CMIOObjectID CMIOObjectTable::localLocked(uint64_t generation, uint32_t remote) {
    // The 0 is a placeholder, replaced at once for a new key. Starting from the counter's initial
    // 2, remotes 7 and 8 of generation 1 get ids 2 and 3; the same remotes in generation 2 get 4
    // and 5, because the generation is part of the key.
    auto [it, inserted] = localIds_.try_emplace({generation, remote}, 0);
    if (inserted) {
        it->second = nextLocalId_++;
        remoteIds_[it->second] = Remote{generation, remote};
    }
    return it->second;
}

std::vector<CMIOObjectID> CMIOObjectTable::devicesLocked() const {
    std::vector<CMIOObjectID> ids;
    for (const auto& d : model_.devices) {
        auto it = localIds_.find({modelGeneration_, d.id});
        if (it != localIds_.end()) ids.push_back(it->second);
    }
    return ids;
}

std::vector<CMIOObjectTable::Change> CMIOObjectTable::apply(message::Model model, uint64_t generation) {
    std::vector<Change> changes;
    dispatch::MutexLocker lock(lock_);
    const auto before = devicesLocked();
    std::map<CMIOObjectID, std::vector<uint32_t>> streamsBefore;
    for (const auto& d : model_.devices) {
        std::vector<uint32_t> s;
        for (const auto& st : d.streams)
            s.push_back(st.id);
        // Keyed by local id, so a device of another connection with the same remote id is not
        // taken for this one. The previous apply() gave every device of model_ an id; for a
        // missing key, operator[] would insert 0.
        streamsBefore[localIds_[{modelGeneration_, d.id}]] = s;
    }
    // Objects that are gone lose their ids; present ones keep theirs.
    std::map<std::pair<uint64_t, uint32_t>, CMIOObjectID> kept;
    std::map<CMIOObjectID, Remote> keptRemote;
    // Finds the object's id in the old map or draws a new one, then records it in the new maps. It
    // has to run before those replace the members, or every object would get a new id.
    auto keep = [&](uint32_t remote) REQUIRES(lock_) {
        const auto id = localLocked(generation, remote);
        kept[{generation, remote}] = id;
        keptRemote[id] = Remote{generation, remote};
        return id;
    };
    std::vector<CMIOObjectID> after;
    for (const auto& d : model.devices) {
        const auto id = keep(d.id);
        after.push_back(id);
        std::vector<uint32_t> s;
        for (const auto& st : d.streams) {
            keep(st.id);
            s.push_back(st.id);
        }
        auto previous = streamsBefore.find(id);
        // A device without an earlier entry is new and is reported through the device list alone.
        // Order counts: streams {8, 9} becoming {9, 8} are a change.
        if (previous != streamsBefore.end() && previous->second != s)
            changes.push_back({id, global(kCMIODevicePropertyStreams)});
    }
    localIds_ = std::move(kept);
    remoteIds_ = std::move(keptRemote);
    model_ = std::move(model);
    modelGeneration_ = generation;
    // With a new generation all ids are new, so even an identical set of devices is reported;
    // going from empty to empty is not.
    if (before != after) changes.push_back({kCMIOObjectSystemObject, global(kCMIOHardwarePropertyDevices)});
    return changes;
}

std::vector<CMIOObjectID> CMIOObjectTable::devices() const {
    dispatch::MutexLocker lock(lock_);
    return devicesLocked();
}

bool CMIOObjectTable::contains(CMIOObjectID local) const {
    dispatch::MutexLocker lock(lock_);
    // False for the system object too, as ids are handed out from the one above it.
    return remoteIds_.count(local) > 0;
}

std::optional<CMIOObjectTable::Remote> CMIOObjectTable::remote(CMIOObjectID local) const {
    dispatch::MutexLocker lock(lock_);
    auto it = remoteIds_.find(local);
    if (it == remoteIds_.end()) return std::nullopt;
    return it->second;
}

std::optional<CMIOObjectID> CMIOObjectTable::local(uint64_t generation, uint32_t remote) const {
    dispatch::MutexLocker lock(lock_);
    auto it = localIds_.find({generation, remote});
    if (it == localIds_.end()) return std::nullopt;
    return it->second;
}

std::optional<CMIOPropertyValue> CMIOObjectTable::modelAnswer(const Remote& object, uint32_t selector) const {
    dispatch::MutexLocker lock(lock_);
    if (object.generation != modelGeneration_) return std::nullopt;
    for (const auto& d : model_.devices) {
        if (d.id == object.id) {
            if (selector == kCMIOObjectPropertyName) return d.name;
            if (selector == kCMIODevicePropertyDeviceUID) return d.uid;
            if (selector == kCMIODevicePropertyStreams) {
                std::vector<CMIOObjectID> ids;
                for (const auto& s : d.streams) {
                    auto it = localIds_.find({object.generation, s.id});
                    if (it != localIds_.end()) ids.push_back(it->second);
                }
                // A device without streams answers with an empty list, not with nullopt, which
                // means the model holds no answer.
                return ids;
            }
            return std::nullopt;
        }
        for (const auto& s : d.streams) {
            if (s.id != object.id) continue;
            if (selector == kCMIOObjectPropertyName) return s.name;
            if (selector == kCMIODevicePropertyDeviceUID) return s.uid;
            if (selector == kCMIOStreamPropertyDirection) return s.direction;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// A sink's direction is 0, so callers must test whether a value is present, not whether it is
// non-zero.
std::optional<uint32_t> CMIOObjectTable::streamDirection(const Remote& object) const {
    dispatch::MutexLocker lock(lock_);
    if (object.generation != modelGeneration_) return std::nullopt;
    for (const auto& d : model_.devices)
        for (const auto& s : d.streams)
            if (s.id == object.id) return s.direction;
    return std::nullopt;
}

} // namespace qv::camera
