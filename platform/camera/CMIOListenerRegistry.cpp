/*
 * Matches changed properties against the registered listeners and hands each match to that
 * listener's own queue. A notification works on copies taken under the lock, so neither queues nor
 * blocks are entered while it is held. A shared flag ties a queued run to its registration:
 * removal clears it, and the run tests it just before calling the block.
 */
#include "platform/camera/CMIOListenerRegistry.h"

namespace qv::camera {

namespace {

bool matches(uint32_t wanted, uint32_t actual, uint32_t wildcard) {
    return wanted == wildcard || wanted == actual;
}

// Wildcards count on the listener's side only: a listener for '****' hears a change of 'dev#', but
// a changed selector of '****' does not match a listener for 'dev#'.
bool addressMatches(const CMIOObjectPropertyAddress& listener, const CMIOObjectPropertyAddress& changed) {
    return matches(listener.mSelector, changed.mSelector, CMIOListenerRegistry::kSelectorWildcard) &&
           matches(listener.mScope, changed.mScope, CMIOListenerRegistry::kScopeWildcard) &&
           matches(listener.mElement, changed.mElement, CMIOListenerRegistry::kElementWildcard);
}

} // namespace

void CMIOListenerRegistry::add(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                               std::shared_ptr<dispatch::Queue> queue, BlockRef block) {
    dispatch::MutexLocker lock(lock_);
    listeners_.push_back(
        Listener{object, address, std::move(queue), std::move(block), std::make_shared<std::atomic<bool>>(true)});
}

bool CMIOListenerRegistry::remove(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                                  const std::shared_ptr<dispatch::Queue>& queue, const BlockRef& block) {
    dispatch::MutexLocker lock(lock_);
    for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
        // Queue and block are compared by pointer, so an equal copy of the block does not match.
        // Of identical registrations, one call takes away just the first.
        if (it->object == object && it->address == address && it->queue == queue && it->block == block) {
            it->active->store(false);
            listeners_.erase(it);
            return true;
        }
    }
    return false;
}

bool CMIOListenerRegistry::empty() const {
    dispatch::MutexLocker lock(lock_);
    return listeners_.empty();
}

void CMIOListenerRegistry::notify(CMIOObjectID object, const std::vector<CMIOObjectPropertyAddress>& changed) const {
    std::vector<Listener> targets;
    {
        dispatch::MutexLocker lock(lock_);
        for (const auto& l : listeners_) {
            if (l.object != object) continue;
            for (const auto& a : changed)
                if (addressMatches(l.address, a)) {
                    targets.push_back(l);
                    break;
                }
        }
    }
    for (auto& l : targets)
        l.queue->async([active = l.active, block = l.block, changed] {
            if (active->load()) (*block)(changed);
        });
}

} // namespace qv::camera
