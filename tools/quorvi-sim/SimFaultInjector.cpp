/*
 * Works out from a frame number alone which fault bytes go out ahead of that frame, and from a
 * start time when the connection ends; it sends nothing itself.
 */
#include "tools/quorvi-sim/SimFaultInjector.h"

#include "app/link/TunnelFrame.h"

#include <algorithm>

namespace qv::sim {

namespace {

// One byte above the longest payload the Mac accepts.
constexpr uint32_t kImplausibleLength = 16777217;

bool every(int n, int64_t frameNumber) {
    return n > 0 && frameNumber % n == 0;
}

} // namespace

std::vector<uint8_t> SimFaultInjector::beforeFrame(int64_t frameNumber) const {
    std::vector<uint8_t> bytes;
    // The two faults are independent: with corruptEvery 2 and implausibleEvery 3, frame 6 gets the
    // garbage first and the header after it.
    if (every(options_.corruptEvery, frameNumber))
        bytes.assign(static_cast<size_t>(std::max(0, options_.corruptBytes)), 0xA5);
    if (every(options_.implausibleEvery, frameNumber)) {
        const size_t at = bytes.size();
        bytes.resize(at + link::TunnelFrame::kHeaderSize);
        link::TunnelFrame::writeHeader(bytes.data() + at, link::TunnelFrame::kTypeH264Frame, 0, kImplausibleLength);
    }
    return bytes;
}

std::chrono::steady_clock::time_point SimFaultInjector::dropAt(std::chrono::steady_clock::time_point start) const {
    return options_.dropAfter.count() > 0 ? start + options_.dropAfter : std::chrono::steady_clock::time_point::max();
}

} // namespace qv::sim
