#include "tools/quorvi-sim/FrameTimeLog.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>

namespace qv::sim {

sys::Result<std::shared_ptr<FrameTimeLog>> FrameTimeLog::create(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "we");
    if (!file) return sys::Failure("cannot write " + path + ": " + std::strerror(errno));
    return std::shared_ptr<FrameTimeLog>(new FrameTimeLog(file));
}

FrameTimeLog::~FrameTimeLog() { std::fclose(file_); }

void FrameTimeLog::record(const std::string& phone, int64_t frameNumber, uint64_t hostTimeNs) {
    std::lock_guard lock(lock_);
    // Flushed line by line: a reader follows the file while the phone runs.
    std::fprintf(file_, "%s\t%" PRId64 "\t%" PRIu64 "\n", phone.c_str(), frameNumber, hostTimeNs);
    std::fflush(file_);
}

} // namespace qv::sim
