#pragma once

#include "app/link/TunnelFrameCounters.h"
#include "app/link/TunnelFrameHandler.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv::link {

// Cuts complete frames out of a tunnel's receive buffer. The parser keeps no state of its
// own: the unconsumed bytes left in the buffer are all it needs to resume when more arrive.
// Runs on whichever thread owns the buffer (the tunnel client's queue).
class TunnelFrameParser {
public:
    static constexpr int64_t kLoggedResyncBytes = 3;

    // Locates every complete frame in place, counts it, hands its content to `handler` in
    // order, then removes the consumed prefix from `tunnelBuffer` in one step. A wrong magic or
    // an implausible length (above 16 MiB) is skipped one byte at a time; the first
    // kLoggedResyncBytes bytes of a resynchronisation are logged one line each, and when a
    // header is found again after more were skipped, one line says how many ("QuorviMac: wire
    // resynced after skipping <n> bytes"), so garbage cannot flood the log. Types 3
    // (ping), 16 (command) and unknown types are consumed without effect beyond the ping
    // counter. Returns the number of bytes removed.
    static size_t parseTunnelFrames(std::vector<uint8_t>& tunnelBuffer, TunnelFrameCounters& counters,
                                    TunnelFrameHandler& handler);
};

} // namespace qv::link
