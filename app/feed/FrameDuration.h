#pragma once

#include "platform/media/CMTime.h"

#include <cstdint>
#include <optional>

namespace qv::feed {

// How long a live frame lasts, from the phone's millisecond timestamps.
class FrameDuration {
public:
    FrameDuration() = delete;

    // 1/30 s: for repeated frames and whenever the timestamps say nothing sensible.
    static media::CMTime standard() { return media::CMTime::make(1, 30); }

    // The gap since the previous frame (unsigned 32-bit arithmetic) in milliseconds when there
    // was one, the timestamp moved forward and the gap is 5 to 200 ms; else standard().
    static media::CMTime between(std::optional<uint32_t> previousMs, uint32_t timestampMs);
};

} // namespace qv::feed
