#include "platform/v4l2/LoopbackDevice.h"

#include "platform/io/UniqueFd.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/videodev2.h>
#include <optional>
#include <sys/ioctl.h>

namespace qv::v4l2 {

namespace {

std::string field(const __u8* bytes, size_t size) {
    return std::string(reinterpret_cast<const char*>(bytes), strnlen(reinterpret_cast<const char*>(bytes), size));
}

// The device's own answer: its card label when its driver is v4l2loopback, "" for another
// driver, nullopt when it does not answer.
std::optional<std::string> askDevice(const std::filesystem::path& node) {
    io::UniqueFd fd(::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::nullopt;
    v4l2_capability caps{};
    if (::ioctl(fd.get(), VIDIOC_QUERYCAP, &caps) != 0) return std::nullopt;
    if (field(caps.driver, sizeof caps.driver) != "v4l2 loopback") return std::string();
    return field(caps.card, sizeof caps.card);
}

// What the class folder says of the node: its label when v4l2loopback made it.
std::optional<std::string> askClassFolder(const std::filesystem::path& folder) {
    std::error_code ec;
    if (!std::filesystem::exists(folder / "max_openers", ec)) return std::nullopt;
    std::ifstream in(folder / "name");
    std::string label;
    if (!in || !std::getline(in, label)) return std::nullopt;
    return label;
}

} // namespace

std::vector<LoopbackDevice> LoopbackDevice::scan(const std::filesystem::path& deviceFolder,
                                                 const std::filesystem::path& classFolder) {
    std::vector<LoopbackDevice> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(deviceFolder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("video", 0) != 0) continue;
        const bool device = entry.is_character_file(ec);
        if (!device && !entry.is_fifo(ec)) continue;
        std::optional<std::string> card = device ? askDevice(entry.path()) : std::nullopt;
        if (!card) card = askClassFolder(classFolder / name);
        if (card && !card->empty()) out.push_back({entry.path(), *card});
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    return out;
}

} // namespace qv::v4l2
