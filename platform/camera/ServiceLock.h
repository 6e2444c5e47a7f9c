#pragma once

#include "platform/io/UniqueFd.h"
#include "platform/sys/Result.h"

#include <filesystem>
#include <string>

namespace qv::camera {

// The one-service-per-user guard: an exclusive flock on "<socket path>.lock", held for the
// service's life. The kernel drops it when the process ends, however it ends.
class ServiceLock {
public:
    // The lock, or why not (another service holds it, or the file cannot be opened).
    static sys::Result<ServiceLock> acquire(const std::filesystem::path& socketPath);

private:
    explicit ServiceLock(io::UniqueFd fd) : fd_(std::move(fd)) {}
    io::UniqueFd fd_;
};

} // namespace qv::camera
