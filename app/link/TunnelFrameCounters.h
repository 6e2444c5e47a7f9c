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
};

} // namespace qv::link
