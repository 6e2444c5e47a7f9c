#pragma once

namespace qv::sys {

// The processors this process may run on.
class Processors {
public:
    // CPUs in the process's affinity mask (what `taskset` leaves it), at least 1.
    static int available();
};

} // namespace qv::sys
