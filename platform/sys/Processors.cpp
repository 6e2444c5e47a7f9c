/*
 * Counts the CPUs in the affinity mask, falling back to the online CPUs and then to 1 when no mask
 * can be read.
 */
#include "platform/sys/Processors.h"

#include <sched.h>
#include <unistd.h>

namespace qv::sys {

int Processors::available() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? int(online) : 1;
}

} // namespace qv::sys
