/*
 * Reads the host clock through sys::Clock, either as plain nanoseconds or as a CMTime built from
 * them.
 */
#include "platform/media/HostClock.h"

#include "platform/sys/Clock.h"

namespace qv::media {

uint64_t HostClock::nowNanos() {
    return sys::Clock::hostTimeNanoseconds();
}

CMTime HostClock::now() {
    return CMTime::make(int64_t(nowNanos()), int32_t(sys::Clock::kHostTimeNanosecondsPerSecond));
}

} // namespace qv::media
