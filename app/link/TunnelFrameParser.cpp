/*
 * Walks a receive buffer from header to header, counts what it finds and passes payload copies to
 * the handler. Where no sound header stands, it moves on by single bytes, and the counters carry
 * the length of that run from call to call. An unfinished frame is left at the buffer's front, so
 * new bytes must be appended behind it before the next call. The handler runs inside the loop and
 * must not change the buffer, whose size was taken at the start.
 */
#include "app/link/TunnelFrameParser.h"

#include "app/AppLog.h"
#include "app/link/TunnelFrame.h"

#include <cstdio>
#include <string>

namespace qv::link {

namespace {

void logDesync(uint32_t magic) {
    char line[64];
    std::snprintf(line, sizeof line, "QuorviMac: wire desync (magic=0x%08X), resyncing", magic);
    appLog().standard(line);
}

} // namespace

size_t TunnelFrameParser::parseTunnelFrames(std::vector<uint8_t>& tunnelBuffer, TunnelFrameCounters& counters,
                                            TunnelFrameHandler& handler) {
    const size_t n = tunnelBuffer.size();
    size_t p = 0;
    while (n - p >= TunnelFrame::kHeaderSize) {
        const TunnelFrame::Header header = TunnelFrame::readHeader(tunnelBuffer.data() + p);
        const uint32_t length = header.length;
        if (header.magic != TunnelFrame::kMagic || length > TunnelFrame::kMaxPayloadLength) {
            // fetch_add returns the value before the addition, so runs 0, 1 and 2 are logged and
            // the fourth skipped byte onwards is silent.
            const int64_t run = counters.resyncRun.fetch_add(1, std::memory_order_relaxed);
            counters.resyncBytes.fetch_add(1, std::memory_order_relaxed);
            if (run < kLoggedResyncBytes) {
                if (header.magic != TunnelFrame::kMagic)
                    logDesync(header.magic);
                else
                    appLog().standard("QuorviMac: implausible frame length " + std::to_string(length) +
                                      " — resyncing");
            }
            ++p;
            continue;
        }
        // The run ends at a sound header even if its payload is still incomplete. Up to three
        // skipped bytes were already logged singly, so they get no summary.
        if (const int64_t run = counters.resyncRun.exchange(0, std::memory_order_relaxed); run > kLoggedResyncBytes)
            appLog().standard("QuorviMac: wire resynced after skipping " + std::to_string(run) + " bytes");
        // The loop condition guarantees a full header here, so the unsigned subtraction cannot
        // wrap. p stays on the header, which the next call reads again.
        if (n - p - TunnelFrame::kHeaderSize < length) break; // incomplete: wait for more bytes

        const uint32_t type = header.type;
        const uint8_t* payload = tunnelBuffer.data() + p + TunnelFrame::kHeaderSize;
        auto copyPayload = [&] { return std::vector<uint8_t>(payload, payload + length); };

        switch (type) {
        case TunnelFrame::kTypeH264Frame:
        case TunnelFrame::kTypeHEVCFrame:
            counters.naluCount.fetch_add(1, std::memory_order_relaxed);
            handler.tunnelDidReceiveNALUnit(copyPayload(), header.timestampMs, type == TunnelFrame::kTypeHEVCFrame);
            break;
        case TunnelFrame::kTypeH264ParameterSets:
        case TunnelFrame::kTypeHEVCParameterSets:
            counters.configCount.fetch_add(1, std::memory_order_relaxed);
            handler.tunnelDidReceiveParameterSets(copyPayload(), type == TunnelFrame::kTypeHEVCParameterSets);
            break;
        case TunnelFrame::kTypePing:
            counters.pingCount.fetch_add(1, std::memory_order_relaxed);
            break;
        case TunnelFrame::kTypeStatus:
            handler.tunnelDidReceiveStatus(copyPayload());
            break;
        default: // commands echoed back and unknown types: consumed silently
            break;
        }
        p += TunnelFrame::kHeaderSize + length;
    }
    if (p > tunnelBuffer.size()) p = tunnelBuffer.size();
    // Erasing once after the loop moves the remaining bytes a single time, however many frames
    // were consumed.
    if (p > 0)
        tunnelBuffer.erase(tunnelBuffer.begin(), tunnelBuffer.begin() + static_cast<std::ptrdiff_t>(p));
    return p;
}

} // namespace qv::link
