#pragma once

#include "platform/log/LogSinks.h"

namespace qv::test {

// A fuzzer runs millions of inputs: the product's lines for each would drown libFuzzer's own
// report. Turns the default log output off, once, on the first call.
inline void quietLogsOnce() {
    static const bool quiet = [] {
        log::LogSinks::setDefaultOutputEnabled(false);
        return true;
    }();
    (void)quiet;
}

} // namespace qv::test
