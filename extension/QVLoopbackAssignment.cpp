/*
 * Hands out loopback devices to cameras and keeps the choice in a small text file. The constructor
 * sorts the devices and then loads the remembered labels; claim() marks a device's path as in use
 * until release() is given the same path. Labels outlive a release, so a camera that comes back
 * can find its earlier device.
 */
#include "extension/QVLoopbackAssignment.h"

#include <algorithm>
#include <fstream>
#include <system_error>

namespace qv::ext {

namespace {
constexpr const char* kLabelPrefix = "Quorvi ";
constexpr size_t kMostRemembered = 64; // a file that never grows past a few kilobytes
} // namespace

QVLoopbackAssignment::QVLoopbackAssignment(std::vector<v4l2::LoopbackDevice> devices,
                                           std::filesystem::path stateFile)
    : devices_(std::move(devices)), stateFile_(std::move(stateFile)) {
    // Package devices come first, by number rather than by text, so "Quorvi 10" follows "Quorvi 2"
    // and the first match in claim() is the lowest. The other devices compare equal and keep their
    // scan order.
    std::stable_sort(devices_.begin(), devices_.end(), [](const auto& a, const auto& b) {
        const auto na = packageLabelNumber(a.card), nb = packageLabelNumber(b.card);
        if (na.has_value() != nb.has_value()) return na.has_value();
        return na && *na < *nb;
    });
    load();
}

std::optional<int> QVLoopbackAssignment::packageLabelNumber(const std::string& card) {
    const std::string prefix = kLabelPrefix;
    // One to three characters may follow the prefix, which keeps the number at 999 or less and far
    // from overflow.
    if (card.size() <= prefix.size() || card.size() > prefix.size() + 3 ||
        card.compare(0, prefix.size(), prefix))
        return std::nullopt;
    int number = 0;
    for (size_t i = prefix.size(); i < card.size(); ++i) {
        if (card[i] < '0' || card[i] > '9') return std::nullopt;
        number = number * 10 + (card[i] - '0');
    }
    // A leading zero is refused, so "Quorvi 07" is not a second spelling of number 7.
    if (number < 1 || card[prefix.size()] == '0') return std::nullopt;
    return number;
}

std::optional<v4l2::LoopbackDevice> QVLoopbackAssignment::claim(const std::string& cameraID,
                                                                const std::string& name, bool remember) {
    const v4l2::LoopbackDevice* chosen = nullptr;
    // A device loaded for this camera by its name.
    for (const auto& d : devices_)
        if (!chosen && d.card == name && free(d)) chosen = &d;
    std::set<std::string> rememberedLabels;
    for (const auto& [id, label] : labelOf_)
        if (id != cameraID) rememberedLabels.insert(label);
    const auto it = labelOf_.find(cameraID);
    // The remembered label may name a device that is not loaded this time; the camera then counts
    // as new and its entry is replaced below. When the device exists but is taken, the entry stays
    // as it is.
    const bool ownLabelExists =
        it != labelOf_.end() &&
        std::any_of(devices_.begin(), devices_.end(), [&](const auto& d) { return d.card == it->second; });
    auto pick = [&](auto&& wanted) {
        for (const auto& d : devices_)
            if (!chosen && packageLabelNumber(d.card) && free(d) && wanted(d)) chosen = &d;
    };
    // With "Quorvi 1" remembered for another camera, a new camera gets "Quorvi 2"; if "Quorvi 1"
    // is the one free device, the last pick still gives it that.
    if (remember) {
        if (ownLabelExists) pick([&](const auto& d) { return d.card == it->second; });
        pick([&](const auto& d) { return !rememberedLabels.count(d.card); });
    }
    pick([](const auto&) { return true; });
    if (!chosen) return std::nullopt;
    inUse_.insert(chosen->path);
    if (remember && !ownLabelExists && packageLabelNumber(chosen->card)) {
        labelOf_[cameraID] = chosen->card;
        save();
    }
    return *chosen;
}

void QVLoopbackAssignment::release(const std::filesystem::path& device) {
    inUse_.erase(device);
}

// The state file, one line per camera, in identifier order:
//
//   <label> TAB <camera identifier> LF        e.g. "Quorvi 2\t42F06ECA-0CC1-85F6-A048-2BF8D66C2B3A\n"
//
// Lines that are not of this form (a label that is not the package's, no tab) are skipped.
void QVLoopbackAssignment::load() {
    if (stateFile_.empty()) return;
    std::ifstream in(stateFile_);
    std::string line;
    while (labelOf_.size() < kMostRemembered && std::getline(in, line)) {
        const auto tab = line.find('\t');
        if (tab == std::string::npos || tab + 1 == line.size()) continue;
        const std::string label = line.substr(0, tab);
        if (!packageLabelNumber(label)) continue;
        labelOf_[line.substr(tab + 1)] = label;
    }
}

void QVLoopbackAssignment::save() const {
    if (stateFile_.empty()) return;
    std::error_code ec;
    std::filesystem::create_directories(stateFile_.parent_path(), ec);
    // Written beside the state file and then renamed over it, so the old list stays in place while
    // the new one is being written.
    const std::filesystem::path temporary = stateFile_.string() + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        size_t written = 0;
        for (const auto& [id, label] : labelOf_)
            if (written++ < kMostRemembered) out << label << '\t' << id << '\n';
        if (!out) return;
    }
    std::filesystem::rename(temporary, stateFile_, ec);
}

} // namespace qv::ext
