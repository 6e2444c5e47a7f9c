#pragma once

#include <cstdint>
#include <vector>

namespace qv::link {

class USBMuxClient;

// What a tunnel client reports to its owner (the phone session). The client holds its
// delegate weakly; events for a delegate that no longer exists are dropped.
class USBMuxClientDelegate {
public:
    virtual ~USBMuxClientDelegate() = default;

    // Main thread, posted: a tunnel was established.
    virtual void muxClientDidConnect(USBMuxClient& client) = 0;
    // Main thread, posted: an established tunnel closed.
    virtual void muxClientDidDisconnect(USBMuxClient& client) = 0;

    // Client's queue, synchronously while frames are cut: H.264 (type 2) or HEVC (type 5)
    // parameter sets.
    virtual void muxClientDidReceiveParameterSets(USBMuxClient& client, std::vector<uint8_t> payload,
                                                  bool isHEVC) = 0;
    // Client's queue, synchronously: one access unit with its presentation time.
    virtual void muxClientDidReceiveNALUnit(USBMuxClient& client, std::vector<uint8_t> payload,
                                            uint32_t timestampMs, bool isHEVC) = 0;

    // Main thread, posted: a JSON status object from the phone, unparsed.
    virtual void muxClientDidReceiveStatus(USBMuxClient& client, std::vector<uint8_t> payload) = 0;
};

} // namespace qv::link
