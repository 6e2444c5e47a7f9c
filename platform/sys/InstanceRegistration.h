#pragma once

#include "platform/io/UniqueFd.h"

#include <filesystem>
#include <vector>

namespace qv::sys {

class InstanceRegistry;

// This process's entry in the instance registry: a file "<bundleID>.<pid>" in the registry
// folder, held with an exclusive flock for as long as this object lives. Destroying it
// removes the file; if the process dies instead, the kernel drops the lock and the next
// listing removes the file as stale. Move-only.
class InstanceRegistration {
public:
    InstanceRegistration(InstanceRegistration&& other) noexcept = default;
    InstanceRegistration& operator=(InstanceRegistration&& other) noexcept;
    InstanceRegistration(const InstanceRegistration&) = delete;
    InstanceRegistration& operator=(const InstanceRegistration&) = delete;
    ~InstanceRegistration();

    // Process identifiers of the other instances of the same bundle identifier that were
    // registered when this one registered, ascending.
    const std::vector<int>& othersAtRegistration() const { return others_; }
    const std::filesystem::path& file() const { return file_; }

private:
    friend class InstanceRegistry;
    InstanceRegistration(io::UniqueFd fd, std::filesystem::path file, std::vector<int> others)
        : fd_(std::move(fd)), file_(std::move(file)), others_(std::move(others)) {}
    void release();

    io::UniqueFd fd_;
    std::filesystem::path file_;
    std::vector<int> others_;
};

} // namespace qv::sys
