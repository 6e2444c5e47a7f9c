#pragma once

#include <chrono>
#include <string>

namespace qv::test {

// Ends the processes a test started and lost track of: whatever carries one environment entry
// the test made unique (its private runtime folder), wherever it now hangs in the process tree —
// an extension the application started, a program a relaunch helper opened after its parent
// was killed. Each is sent SIGTERM, then SIGKILL if still there after `grace`; the sweep
// repeats until none is left, as one of them may start another while it runs.
class ProcessSweep {
public:
    // `entry` is "NAME=value", matched whole. Returns how many processes were ended.
    static int endAllWith(const std::string& entry, std::chrono::milliseconds grace = std::chrono::seconds(3));
};

} // namespace qv::test
