#pragma once

#include "platform/dispatch/Mutex.h"
#include "platform/media/PixelBuffer.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace qv::feed {

// A one-frame mailbox between the decoder's output path and a sink writer's queue: a newer
// frame replaces one that was not taken yet (latest frame wins), and at most one drain is
// outstanding at a time. Thread-safe; `put` takes one short lock and never waits on the queue.
class LatestFrameSlot {
public:
    struct Frame {
        std::shared_ptr<media::PixelBuffer> buffer;
        uint32_t timestampMs = 0;
    };

    // Any thread. Stores the frame; true when no drain is outstanding, so the caller must post
    // one (exactly one caller gets true until the next take()).
    bool put(std::shared_ptr<media::PixelBuffer> frame, uint32_t timestampMs);
    // The drain: empties the slot and clears the outstanding mark. Nothing if it was empty.
    std::optional<Frame> take();

    // Frames replaced before they were taken; never reset.
    int64_t supersededFrames() const { return supersededFrames_.load(std::memory_order_relaxed); }

private:
    dispatch::Mutex slotLock;
    std::shared_ptr<media::PixelBuffer> slotFrame_ GUARDED_BY(slotLock);
    uint32_t slotTimestampMs_ GUARDED_BY(slotLock) = 0;
    bool slotDrainScheduled_ GUARDED_BY(slotLock) = false;
    std::atomic<int64_t> supersededFrames_{0};
};

} // namespace qv::feed
