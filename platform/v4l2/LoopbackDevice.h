#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qv::v4l2 {

// A v4l2loopback device (driver "v4l2 loopback") and the card label it was loaded with.
struct LoopbackDevice {
    std::filesystem::path path;
    std::string card;

    // The loopback devices among the folder's video* nodes, in name order. None where the
    // module is not loaded (or the folder holds no video devices).
    static std::vector<LoopbackDevice> scan(const std::filesystem::path& folder = "/dev");
};

} // namespace qv::v4l2
