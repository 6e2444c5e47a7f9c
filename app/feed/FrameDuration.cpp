/*
 * Turns two millisecond timestamps into a duration: 1000 then 1033 gives 33/1000 s, 1000 then 1300
 * gives 1/30 s.
 */
#include "app/feed/FrameDuration.h"

namespace qv::feed {

media::CMTime FrameDuration::between(std::optional<uint32_t> previousMs, uint32_t timestampMs) {
    if (!previousMs || timestampMs <= *previousMs) return standard();
    const uint32_t gap = timestampMs - *previousMs;
    if (gap < 5 || gap > 200) return standard();
    return media::CMTime::make(gap, 1000);
}

} // namespace qv::feed
