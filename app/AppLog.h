#pragma once

#include "platform/log/Logger.h"

namespace qv {

// The application's log (subsystem "com.lantrel.QuorviMac", category "app"), for the code of
// the application that logs outside an object holding a logger of its own. Any thread.
inline const log::Logger& appLog() {
    static const log::Logger logger("com.lantrel.QuorviMac", "app");
    return logger;
}

} // namespace qv
