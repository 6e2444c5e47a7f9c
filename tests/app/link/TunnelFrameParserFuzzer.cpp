// libFuzzer target for the tunnel frame parser: the input is cut into deliveries (the first
// byte of each chunk gives the next delivery's length) and fed through the parser as the
// tunnel client does. Checks that every byte is either consumed or waiting in a state the
// parser can resume from, and that the payloads handed over add up.

#include "app/link/TunnelFrame.h"
#include "app/link/TunnelFrameParser.h"

#include "tests/support/QuietLogs.h"

#include <cstdlib>
#include <cstring>

namespace {

using qv::link::TunnelFrame;

class CountingHandler : public qv::link::TunnelFrameHandler {
public:
    void tunnelDidReceiveParameterSets(std::vector<uint8_t> payload, bool) override { take(payload); }
    void tunnelDidReceiveNALUnit(std::vector<uint8_t> payload, uint32_t, bool) override { take(payload); }
    void tunnelDidReceiveStatus(std::vector<uint8_t> payload) override { take(payload); }
    size_t frames = 0;
    size_t payloadBytes = 0;

private:
    void take(const std::vector<uint8_t>& payload) {
        ++frames;
        payloadBytes += payload.size();
        if (payload.size() > TunnelFrame::kMaxPayloadLength) std::abort();
    }
};

// What may stay in the buffer after a call: fewer than 16 bytes, or a valid header whose
// payload has not fully arrived.
bool resumable(const std::vector<uint8_t>& buffer) {
    if (buffer.size() < TunnelFrame::kHeaderSize) return true;
    const auto header = TunnelFrame::readHeader(buffer.data());
    if (header.magic != TunnelFrame::kMagic) return false;
    return header.length <= TunnelFrame::kMaxPayloadLength && buffer.size() - TunnelFrame::kHeaderSize < header.length;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qv::test::quietLogsOnce();

    std::vector<uint8_t> tunnelBuffer;
    qv::link::TunnelFrameCounters counters;
    CountingHandler handler;
    size_t fed = 0, removed = 0;
    size_t at = 0;
    while (at < size) {
        const size_t want = 1 + data[at++] * 3;
        const size_t n = std::min(want, size - at);
        tunnelBuffer.insert(tunnelBuffer.end(), data + at, data + at + n);
        at += n;
        fed += n;
        const size_t before = tunnelBuffer.size();
        const size_t gone = qv::link::TunnelFrameParser::parseTunnelFrames(tunnelBuffer, counters, handler);
        if (gone > before || tunnelBuffer.size() != before - gone) std::abort();
        if (!resumable(tunnelBuffer)) std::abort();
        removed += gone;
    }
    if (removed + tunnelBuffer.size() != fed) std::abort();
    // Every frame handed over or counted carried its 16-byte header.
    const size_t counted =
        static_cast<size_t>(counters.naluCount + counters.configCount + counters.pingCount);
    if (counted > handler.frames + static_cast<size_t>(counters.pingCount)) std::abort();
    if (handler.payloadBytes + 16 * handler.frames > removed) std::abort();
    return 0;
}
