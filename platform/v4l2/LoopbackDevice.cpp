/*
 * Lists loopback video nodes by asking each candidate's driver for its name. A node must pass a
 * name and file-type filter, open, answer the query and report the right driver; one that fails a
 * step is skipped silently.
 */
#include "platform/v4l2/LoopbackDevice.h"

#include "platform/io/UniqueFd.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>

namespace qv::v4l2 {

std::vector<LoopbackDevice> LoopbackDevice::scan(const std::filesystem::path& folder) {
    std::vector<LoopbackDevice> out;
    std::error_code ec;
    // A folder that cannot be opened yields the end iterator, so the result is empty.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("video", 0) != 0 || !entry.is_character_file(ec)) continue;
        io::UniqueFd fd(::open(entry.path().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        if (!fd) continue;
        v4l2_capability caps{};
        if (::ioctl(fd.get(), VIDIOC_QUERYCAP, &caps) != 0) continue;
        // The kernel's fields are fixed arrays, so strnlen bounds the read to their size.
        const std::string driver(reinterpret_cast<const char*>(caps.driver),
                                 strnlen(reinterpret_cast<const char*>(caps.driver), sizeof caps.driver));
        if (driver != "v4l2 loopback") continue;
        out.push_back({entry.path(), std::string(reinterpret_cast<const char*>(caps.card),
                                                 strnlen(reinterpret_cast<const char*>(caps.card), sizeof caps.card))});
    }
    // Text order puts video10 before video2.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    return out;
}

} // namespace qv::v4l2
