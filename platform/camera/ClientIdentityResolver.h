#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <cstdint>

namespace qv::camera {

// A connecting process as the kernel reported it. `pidfd` refers to exactly this process
// (not to a later process that reuses the pid); it is borrowed for the duration of the call.
struct ClientProcess {
    int32_t pid = 0;
    uint32_t uid = 0;
    int pidfd = -1;
    std::filesystem::path executable; // /proc/<pid>/exe, read while the process was alive
};

// Works out the signing identifier a client's running executable proves (its bundle
// signature), or nothing. Called on a worker thread of the camera service, once per
// connection, before the provider hears of the client; it may take a while (hashing files)
// without holding anything up but that client. The service checks afterwards that the
// process is still alive, so an answer never applies to a reused pid.
using ClientIdentityResolver = std::function<std::optional<std::string>(const ClientProcess&)>;

} // namespace qv::camera
