#pragma once

#include "platform/camera/CMIOObjectPropertyAddress.h"
#include "platform/camera/CMIOPropertyValue.h"
#include "platform/camera/CameraMessage.h"
#include "platform/dispatch/Mutex.h"

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace qv::camera {

// The objects a CMIOHardware knows: the camera service's object model and the ids this
// process gives its devices and streams. An object keeps its id for as long as it stays in
// the model of the same connection; one that leaves it, or any object of another connection
// (a `generation`), gets a new id, and an id is never given twice.
//
// Thread-safe: one lock guards everything, held only inside the calls.
class CMIOObjectTable {
public:
    // Which object of which connection an id stands for.
    struct Remote {
        uint64_t generation = 0;
        uint32_t id = 0;
    };
    // A property that changed with a new model.
    struct Change {
        CMIOObjectID object = kCMIOObjectUnknown;
        CMIOObjectPropertyAddress address;
    };

    // Takes the model of connection `generation` (an empty model when there is none) and says
    // what changed: the system object's device list when the devices or their order changed,
    // and the stream list of each device that stayed but whose streams changed.
    std::vector<Change> apply(message::Model model, uint64_t generation);

    // The ids of the current model's devices, in its order.
    std::vector<CMIOObjectID> devices() const;
    // Whether `local` is a device or stream of the current model.
    bool contains(CMIOObjectID local) const;
    std::optional<Remote> remote(CMIOObjectID local) const;
    // The id of a connection's object, if it has one.
    std::optional<CMIOObjectID> local(uint64_t generation, uint32_t remote) const;
    // The answer the model holds for 'lnam', 'uid ', 'stm#' (devices) and 'sdir' (streams), if
    // `selector` is one of those and the object is in the current model.
    std::optional<CMIOPropertyValue> modelAnswer(const Remote& object, uint32_t selector) const;
    // A stream's direction; nothing when it is no stream of the current model.
    std::optional<uint32_t> streamDirection(const Remote& object) const;

private:
    CMIOObjectID localLocked(uint64_t generation, uint32_t remote) REQUIRES(lock_);
    std::vector<CMIOObjectID> devicesLocked() const REQUIRES(lock_);

    mutable dispatch::Mutex lock_;
    message::Model model_ GUARDED_BY(lock_);
    uint64_t modelGeneration_ GUARDED_BY(lock_) = 0;
    std::map<std::pair<uint64_t, uint32_t>, CMIOObjectID> localIds_ GUARDED_BY(lock_);
    std::map<CMIOObjectID, Remote> remoteIds_ GUARDED_BY(lock_);
    CMIOObjectID nextLocalId_ GUARDED_BY(lock_) = kCMIOObjectSystemObject + 1;
};

} // namespace qv::camera
