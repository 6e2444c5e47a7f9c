#pragma once

#include <cstdint>
#include <vector>

namespace qv::link {

// Receives the content of the frames the parser cuts out, synchronously, on the thread that
// runs the parser. Each payload is the parser's own copy.
class TunnelFrameHandler {
public:
    virtual ~TunnelFrameHandler() = default;

    // Types 2 (H.264) and 5 (HEVC).
    virtual void tunnelDidReceiveParameterSets(std::vector<uint8_t> payload, bool isHEVC) = 0;
    // Types 1 (H.264) and 4 (HEVC): one access unit with its presentation time.
    virtual void tunnelDidReceiveNALUnit(std::vector<uint8_t> payload, uint32_t timestampMs, bool isHEVC) = 0;
    // Type 17: a JSON status object, not looked into here.
    virtual void tunnelDidReceiveStatus(std::vector<uint8_t> payload) = 0;
};

} // namespace qv::link
