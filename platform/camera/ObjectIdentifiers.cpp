/*
 * Counts up from just past the system object's id; relaxed ordering suffices because only
 * uniqueness matters.
 */
#include "platform/camera/ObjectIdentifiers.h"

#include <atomic>

namespace qv::camera {

CMIOObjectID ObjectIdentifiers::next() {
    static std::atomic<CMIOObjectID> counter{kCMIOObjectSystemObject + 1};
    return counter.fetch_add(1, std::memory_order_relaxed);
}

} // namespace qv::camera
