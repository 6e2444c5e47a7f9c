/*
 * Converts seconds to rational times and orders times of different timescales without rounding.
 */
#include "platform/media/CMTime.h"

#include <cmath>

namespace qv::media {

CMTime CMTime::fromSeconds(double seconds, int32_t timescale) {
    if (timescale <= 0 || !std::isfinite(seconds)) return CMTime();
    return make(std::llround(seconds * double(timescale)), timescale);
}

int CMTime::compare(const CMTime& a, const CMTime& b) {
    if (!a.valid_ || !b.valid_) return int(a.valid_) - int(b.valid_);
    // Cross-multiplied in 128 bits: exact for every value and timescale.
    const __int128 left = __int128(a.value_) * b.timescale_;
    // Valid timescales are positive, so multiplying keeps the order: 1/2 against 500/1000 compares
    // 1000 with 1000.
    const __int128 right = __int128(b.value_) * a.timescale_;
    return left < right ? -1 : (left > right ? 1 : 0);
}

} // namespace qv::media
