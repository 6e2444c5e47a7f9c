/*
 * One logged line with its level and origin, as sinks receive it.
 */
#pragma once

#include "platform/log/Logger.h"

#include <string>

namespace qv::log {

struct LogRecord {
    std::string subsystem;
    std::string category;
    Level level;
    std::string line;
};

} // namespace qv::log
