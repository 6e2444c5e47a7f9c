#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace qv::sim {

// The faults one connection injects on its own schedule: garbage bytes before every n-th
// video frame, a header announcing an implausible length (16,777,217 bytes) before every m-th,
// and the end of the connection a fixed time after it began.
//
// Immutable; any thread.
class SimFaultInjector {
public:
    struct Options {
        int corruptEvery = 0;     // 0: never
        int corruptBytes = 3;     // how much garbage
        int implausibleEvery = 0; // 0: never
        std::chrono::milliseconds dropAfter{0}; // 0: never
    };

    explicit SimFaultInjector(Options options) : options_(options) {}

    // The bytes to write before video frame `frameNumber` (counted from 1); empty for none.
    std::vector<uint8_t> beforeFrame(int64_t frameNumber) const;

    // When a connection that began at `start` is to end (the far future for never).
    std::chrono::steady_clock::time_point dropAt(std::chrono::steady_clock::time_point start) const;

private:
    Options options_;
};

} // namespace qv::sim
