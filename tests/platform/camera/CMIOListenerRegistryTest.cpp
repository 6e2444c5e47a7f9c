/*
 * Checks which listeners a registry runs for a reported change, and that removal also cancels a
 * run already waiting. Listeners are called on the serial queue they were registered with, not
 * inside notify, so both tests pass an empty block to sync before reading a result. The queue runs
 * its work in order, so when sync returns the earlier run has either happened or been dropped.
 */
#include "platform/camera/CMIOListenerRegistry.h"
#include "platform/dispatch/SerialQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace qv::camera {
namespace {

// Also put in the scope field of the table below, so the scope has to accept the same wildcard
// value as the selector.
constexpr uint32_t kAny = CMIOListenerRegistry::kSelectorWildcard;
constexpr uint32_t kAnyElement = CMIOListenerRegistry::kElementWildcard;

TEST(CMIOListenerRegistryTest, RunsTheListenersOfTheObjectWhoseAddressMatches) {
    const CMIOObjectPropertyAddress changed{kCMIODevicePropertyStreams, kCMIOObjectPropertyScopeGlobal, 0};
    struct Case {
        CMIOObjectID object;
        CMIOObjectPropertyAddress listened;
        bool runs;
    };
    const std::vector<Case> cases = {
        {5, changed, true},
        {6, changed, false}, // another object
        {5, {kAny, kCMIOObjectPropertyScopeGlobal, 0}, true},
        {5, {kCMIODevicePropertyStreams, kAny, kAnyElement}, true},
        {5, {kCMIOObjectPropertyName, kCMIOObjectPropertyScopeGlobal, 0}, false},
        {5, {kCMIODevicePropertyStreams, kCMIOObjectPropertyScopeGlobal, 1}, false},
    };
    auto queue = dispatch::SerialQueue::create("listener.test");
    // A fresh registry per row keeps the listeners of earlier rows from hearing this change.
    for (const auto& c : cases) {
        CMIOListenerRegistry registry;
        std::vector<CMIOObjectPropertyAddress> heard;
        auto block = std::make_shared<const CMIOListenerRegistry::Block>(
            [&](const std::vector<CMIOObjectPropertyAddress>& a) { heard = a; });
        registry.add(c.object, c.listened, queue, block);
        registry.notify(5, {changed});
        queue->sync([] {});
        EXPECT_EQ(!heard.empty(), c.runs) << "selector " << c.listened.mSelector << " element " << c.listened.mElement;
        // The block receives the address that changed, not the pattern it was registered with: the
        // wildcard rows expect the concrete streams address too.
        if (c.runs) {
            EXPECT_EQ(heard, std::vector<CMIOObjectPropertyAddress>{changed});
        }
    }
}

// A run queued before the removal does not start after it.
TEST(CMIOListenerRegistryTest, ARemovedListenerNeverRunsAgain) {
    CMIOListenerRegistry registry;
    auto queue = dispatch::SerialQueue::create("listener.test");
    std::atomic<int> runs{0};
    auto block = std::make_shared<const CMIOListenerRegistry::Block>([&](const auto&) { ++runs; });
    const CMIOObjectPropertyAddress address{kCMIOHardwarePropertyDevices, kCMIOObjectPropertyScopeGlobal, 0};
    registry.add(kCMIOObjectSystemObject, address, queue, block);

    std::promise<void> release;
    // With the queue blocked here, the run that notify queues stays pending while the listener is
    // removed.
    queue->async([gate = release.get_future().share()] { gate.wait(); }); // holds the queue
    registry.notify(kCMIOObjectSystemObject, {address});
    // Removal goes by the identity of the shared block: a copy with the same behaviour under a new
    // pointer finds nothing and leaves the listener in place.
    EXPECT_FALSE(registry.remove(kCMIOObjectSystemObject, address, queue,
                                 std::make_shared<const CMIOListenerRegistry::Block>(*block))); // another block
    EXPECT_TRUE(registry.remove(kCMIOObjectSystemObject, address, queue, block));
    EXPECT_TRUE(registry.empty());
    // Has to come before the sync, which would otherwise wait forever behind the gate.
    release.set_value();
    queue->sync([] {});
    EXPECT_EQ(runs.load(), 0);
}

} // namespace
} // namespace qv::camera
