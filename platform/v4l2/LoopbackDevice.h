#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qv::v4l2 {

// A v4l2loopback device (driver "v4l2 loopback") and the card label it was loaded with.
struct LoopbackDevice {
    std::filesystem::path path;
    std::string card;

    // The loopback devices among the video* nodes of `deviceFolder`, in name order; none where
    // the module is not loaded. A node's driver and label come from the device itself
    // (VIDIOC_QUERYCAP), or, where it does not answer (busy, or a FIFO standing in for it),
    // from its folder in `classFolder`: a `name` file (the label) beside v4l2loopback's own
    // `max_openers` attribute. Regular files never count.
    static std::vector<LoopbackDevice> scan(const std::filesystem::path& deviceFolder = "/dev",
                                            const std::filesystem::path& classFolder = "/sys/class/video4linux");
};

} // namespace qv::v4l2
