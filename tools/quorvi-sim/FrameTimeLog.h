#pragma once

#include "platform/sys/Result.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace qv::sim {

// A file with one line per video frame the phone applications wrote into their tunnel:
// "<phone>\t<frame number>\t<host clock ns when the write began>". The host clock is the one every process
// of the machine shares, so a reader of the virtual camera can work out how long each frame
// took to reach it. Shared by all applications; any thread.
class FrameTimeLog {
public:
    // The log, or why its file cannot be created.
    static sys::Result<std::shared_ptr<FrameTimeLog>> create(const std::string& path);
    ~FrameTimeLog();
    FrameTimeLog(const FrameTimeLog&) = delete;
    FrameTimeLog& operator=(const FrameTimeLog&) = delete;

    void record(const std::string& phone, int64_t frameNumber, uint64_t hostTimeNs);

private:
    explicit FrameTimeLog(std::FILE* file) : file_(file) {}

    std::mutex lock_;
    std::FILE* file_; // guarded by lock_
};

} // namespace qv::sim
