#pragma once

#include "platform/v4l2/LoopbackDevice.h"

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qv::ext {

// Which v4l2loopback device each camera writes to. Only devices Quorvi's package labelled
// ("Quorvi 1", "Quorvi 2", …) are handed out, plus a device labelled exactly with a camera's
// own name, which goes to that camera (a module loaded by hand for it); devices of other
// programs are left alone. A device is never given to two cameras at once.
//
// The same camera gets the same device across restarts where it can: the label a phone
// camera first got is remembered in `stateFile` and is that camera's from then on, while it
// is free; a new camera prefers labels no camera remembers. The base camera ("Quorvi",
// present only while no phone is listed) is not remembered and takes the lowest free label,
// so that a first phone, once the base camera has made room, keeps "Quorvi 1".
//
// Not thread-safe: used on its owner's queue.
class QVLoopbackAssignment {
public:
    // `stateFile` empty: nothing is remembered between runs.
    QVLoopbackAssignment(std::vector<v4l2::LoopbackDevice> devices, std::filesystem::path stateFile);

    // "Quorvi " followed by a number from 1, as the package loads the module with.
    static std::optional<int> packageLabelNumber(const std::string& card);

    const std::vector<v4l2::LoopbackDevice>& devices() const { return devices_; }

    // The device for a camera, now in use by it; none when every eligible device is taken.
    // `remember` is false for the base camera.
    std::optional<v4l2::LoopbackDevice> claim(const std::string& cameraID, const std::string& name,
                                              bool remember);
    void release(const std::filesystem::path& device);

    // The remembered label of each camera (by camera identifier), as read and written.
    const std::map<std::string, std::string>& remembered() const { return labelOf_; }

private:
    void load();
    void save() const;
    bool free(const v4l2::LoopbackDevice& d) const { return !inUse_.count(d.path); }

    std::vector<v4l2::LoopbackDevice> devices_; // the package's, in label-number order, then the others
    const std::filesystem::path stateFile_;
    std::set<std::filesystem::path> inUse_;
    std::map<std::string, std::string> labelOf_; // camera identifier → label
};

} // namespace qv::ext
