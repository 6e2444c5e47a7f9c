#pragma once

#include <atomic>
#include <cstdint>

namespace qv::link {

// Running totals of the frames cut out of one client's tunnels, never reset. Written by the
// parser on the client's queue; readable from any thread (statistics read them without
// further synchronisation).
struct TunnelFrameCounters {
    std::atomic<int64_t> naluCount{0};   // video frames, H.264 or HEVC
    std::atomic<int64_t> configCount{0}; // parameter sets
    std::atomic<int64_t> pingCount{0};
    std::atomic<int64_t> resyncBytes{0}; // bytes skipped looking for a frame header
    // Bytes skipped in the resynchronisation under way (0 when in step). The parser's own
    // state across calls: garbage may span many reads.
    std::atomic<int64_t> resyncRun{0};
};

} // namespace qv::link
