#pragma once

#include "platform/camera/CMIOObjectPropertyAddress.h"
#include "platform/dispatch/Mutex.h"
#include "platform/dispatch/Queue.h"
#include "platform/media/FourCC.h"

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace qv::camera {

// The property listeners of a CMIOHardware: blocks registered for an object and an address
// (whose parts may be wildcards), each run on its own queue when a matching property changes.
// Once remove() returns, the block is never started again, not even a run already queued
// (remove on the listener's own queue to be sure none is running either).
//
// Thread-safe: one lock guards the list; blocks run without it, on their queues.
class CMIOListenerRegistry {
public:
    using Block = std::function<void(const std::vector<CMIOObjectPropertyAddress>&)>;
    using BlockRef = std::shared_ptr<const Block>;

    // Selector / scope / element that match any.
    static constexpr uint32_t kSelectorWildcard = media::FourCC::make("****");
    static constexpr uint32_t kScopeWildcard = media::FourCC::make("****");
    static constexpr uint32_t kElementWildcard = 0xFFFFFFFF;

    void add(CMIOObjectID object, const CMIOObjectPropertyAddress& address, std::shared_ptr<dispatch::Queue> queue,
             BlockRef block);
    // Takes away the listener registered with exactly these; false when there is none.
    bool remove(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                const std::shared_ptr<dispatch::Queue>& queue, const BlockRef& block);
    bool empty() const;

    // Queues, for every listener of `object` whose address matches one of `changed`, one run
    // of its block with all of `changed`.
    void notify(CMIOObjectID object, const std::vector<CMIOObjectPropertyAddress>& changed) const;

private:
    struct Listener {
        CMIOObjectID object;
        CMIOObjectPropertyAddress address;
        std::shared_ptr<dispatch::Queue> queue;
        BlockRef block;
        // Cleared by remove(), read by a notification already queued on `queue`: once
        // remove() returns, a notification not yet begun does not call the block.
        std::shared_ptr<std::atomic<bool>> active;
    };

    mutable dispatch::Mutex lock_;
    std::vector<Listener> listeners_ GUARDED_BY(lock_);
};

} // namespace qv::camera
