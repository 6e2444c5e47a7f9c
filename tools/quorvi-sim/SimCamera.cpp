/*
 * Models a phone camera that is driven by JSON commands. apply() checks a command, changes the
 * lens, zoom, crop, resolution or rate, and returns flags telling the caller what must follow,
 * such as a new status, a key frame or a change of encoding. status() reports that state as JSON,
 * while width(), height(), framesPerSecond() and framing() derive from it what the picture should
 * be. Nothing here takes a lock, so calls from several threads must be serialised by the caller.
 */
#include "tools/quorvi-sim/SimCamera.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qv::sim {

namespace {

// Leaves out untouched unless the key holds a finite number. The finite test matters because a NaN
// would pass through the std::clamp calls in apply() and stay in the camera state.
bool number(const nlohmann::json& command, const char* key, double& out) {
    auto it = command.find(key);
    if (it == command.end() || !it->is_number()) return false;
    double v = it->get<double>();
    if (!std::isfinite(v)) return false;
    out = v;
    return true;
}

bool text(const nlohmann::json& command, const char* key, std::string& out) {
    auto it = command.find(key);
    if (it == command.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

} // namespace

SimCamera::SimCamera(Options options) : options_(std::move(options)) {
    backLenses_ = {
        {"wide", "Wide", 1.0, 6.0}, {"ultrawide", "Ultra Wide", 1.0, 2.0}, {"tele", "Telephoto", 1.0, 3.0}};
    // Keeps the first one to three lenses: 0 still leaves the wide one and 5 gives all three. The
    // list is thus never empty, and front() below is valid.
    backLenses_.resize(size_t(std::clamp(options_.backLenses, 1, int(backLenses_.size()))));
    frontLenses_ = {{"front", "Front", 1.0, 2.0}};
    // Adds the current choice to a list that lacks it, so that status() does not report a
    // selection it does not offer. An empty list stays empty, and apply() then refuses every
    // change of that setting.
    if (!options_.resolutions.empty() && !contains(options_.resolutions, options_.resolution))
        options_.resolutions.push_back(options_.resolution);
    if (!options_.frameRates.empty() && !contains(options_.frameRates, options_.frameRate))
        options_.frameRates.push_back(options_.frameRate);
    selectLens(backLenses_.front());
}

const std::vector<SimCamera::Lens>& SimCamera::lenses() const {
    return facing_ == "front" ? frontLenses_ : backLenses_;
}

// Null when the current id is not in the list for the current facing; callers then fall back to a
// zoom of 1.0.
const SimCamera::Lens* SimCamera::currentLens() const {
    for (const Lens& lens : lenses())
        if (lens.id == lensID_) return &lens;
    return nullptr;
}

void SimCamera::selectLens(const Lens& lens) {
    lensID_ = lens.id;
    // Zoom ranges differ between lenses, so the old factor cannot be carried over: 6.0 on the wide
    // lens is beyond the telephoto's 3.0. The digital crop is left as it is.
    zoom_ = lens.minZoom;
}

// A command that is recognised but has bad arguments, or asks for the resolution, rate or lens
// already in use, returns with known set and no other flag, leaving the state unchanged.
SimCamera::Effect SimCamera::apply(const nlohmann::json& command) {
    Effect effect;
    std::string cmd;
    if (!command.is_object() || !text(command, "cmd", cmd)) return effect;
    effect.known = true;

    if (cmd == "getStatus") {
        effect.statusChanged = true; // answered with the status object
    } else if (cmd == "requestKeyframe") {
        effect.keyframe = true;
    } else if (cmd == "flipCamera") {
        // The facing must change before lenses() is called, since that picks the list by facing.
        facing_ = facing_ == "back" ? "front" : "back";
        selectLens(lenses().front());
        effect.statusChanged = true;
        effect.keyframe = true;
    } else if (cmd == "selectLens") {
        std::string id;
        if (!text(command, "lensID", id)) return effect;
        for (const Lens& lens : lenses()) {
            // Selecting the current lens again does nothing; otherwise it would reset the zoom.
            if (lens.id == id && id != lensID_) {
                selectLens(lens);
                effect.statusChanged = true;
                effect.keyframe = true;
            }
        }
    } else if (cmd == "setResolution") {
        std::string label;
        int w = 0, h = 0;
        // The label must be on offer, parse as a size and differ from the current one. w and h are
        // not used further; parsing here ensures that width() and height() can read the stored
        // label.
        if (!text(command, "resolution", label) || !contains(options_.resolutions, label) ||
            !parseResolution(label, w, h) || label == options_.resolution)
            return effect;
        options_.resolution = label;
        effect.statusChanged = true;
        effect.encodingChanged = true;
    } else if (cmd == "setFrameRate") {
        std::string label;
        if (!text(command, "frameRate", label) || !contains(options_.frameRates, label) ||
            label == options_.frameRate)
            return effect;
        int rate = std::atoi(label.c_str());
        // The same range as in framesPerSecond(), so an accepted label is not replaced by the
        // fallback there. Text without a leading number gives 0 and is refused.
        if (rate < 1 || rate > 240) return effect;
        options_.frameRate = label;
        effect.statusChanged = true;
        effect.encodingChanged = true;
    } else if (cmd == "setZoom") {
        double factor = 0;
        if (!number(command, "factor", factor)) return effect;
        const Lens* lens = currentLens();
        zoom_ = lens ? std::clamp(factor, lens->minZoom, lens->maxZoom) : 1.0;
        effect.statusChanged = true;
    } else if (cmd == "resetZoom") {
        const Lens* lens = currentLens();
        zoom_ = lens ? lens->minZoom : 1.0;
        effect.statusChanged = true;
    } else if (cmd == "setDigitalCrop") {
        double z = 0, x = 0, y = 0;
        if (!options_.digitalCrop || !number(command, "zoom", z) || !number(command, "cx", x) ||
            !number(command, "cy", y))
            return effect;
        dzoom_ = std::clamp(z, 1.0, 4.0);
        // Half the crop window's side as a fraction of the view, used to keep the window inside
        // it. At zoom 2 half is 0.25, so a centre of 0.9 moves to 0.75 and the window spans 0.5 to
        // 1.0. At zoom 1 the centre can only be 0.5.
        const double half = 0.5 / dzoom_;
        dcx_ = std::clamp(x, half, 1.0 - half);
        dcy_ = std::clamp(y, half, 1.0 - half);
        effect.statusChanged = true;
    } else if (cmd == "resetDigitalCrop") {
        dzoom_ = 1.0;
        dcx_ = dcy_ = 0.5;
        effect.statusChanged = true;
    } else if (cmd == "setFocusPoint") {
        double x = 0, y = 0;
        if (!number(command, "x", x) || !number(command, "y", y)) return effect;
        // Sets no statusChanged, because status() does not report the focus point.
        focusX_ = std::clamp(x, 0.0, 1.0);
        focusY_ = std::clamp(y, 0.0, 1.0);
    } else if (cmd == "setAEAFLock") {
        auto it = command.find("locked");
        if (it == command.end() || !it->is_boolean()) return effect;
        aeafLocked_ = it->get<bool>();
        effect.statusChanged = true;
    } else {
        effect.known = false;
    }
    return effect;
}

nlohmann::json SimCamera::status() const {
    nlohmann::json s = nlohmann::json::object();
    nlohmann::json lensArray = nlohmann::json::array();
    for (const Lens& lens : lenses())
        lensArray.push_back({{"id", lens.id}, {"name", lens.name}});
    const Lens* lens = currentLens();
    s["lenses"] = lensArray;
    s["lensID"] = lensID_;
    s["resolutions"] = options_.resolutions;
    s["resolution"] = options_.resolution;
    s["frameRates"] = options_.frameRates;
    s["frameRate"] = options_.frameRate;
    s["minZoom"] = lens ? lens->minZoom : 1.0;
    s["maxZoom"] = lens ? lens->maxZoom : 1.0;
    s["zoom"] = zoom_;
    s["aeafLocked"] = aeafLocked_;
    s["facing"] = facing_;
    // The crop keys are left out altogether when the option is off.
    if (options_.digitalCrop) {
        s["dcrop"] = true;
        s["dzoom"] = dzoom_;
        s["dcx"] = dcx_;
        s["dcy"] = dcy_;
    }
    return s;
}

bool SimCamera::parseResolution(const std::string& label, int& width, int& height) {
    int w = 0, h = 0;
    char tail = 0;
    // The trailing %c catches leftover text: "1280x720" fills two fields and passes, while
    // "1280x720p" fills three and is refused.
    if (std::sscanf(label.c_str(), "%dx%d%c", &w, &h, &tail) != 2) return false;
    if (w < 16 || h < 16 || w > 8192 || h > 8192 || w % 2 || h % 2) return false;
    // Written only after all checks pass; width() and height() depend on this to keep their
    // 640x360 defaults when the label is bad.
    width = w;
    height = h;
    return true;
}

int SimCamera::width() const {
    int w = 640, h = 360;
    parseResolution(options_.resolution, w, h);
    return w;
}

int SimCamera::height() const {
    int w = 640, h = 360;
    parseResolution(options_.resolution, w, h);
    return h;
}

int SimCamera::framesPerSecond() const {
    int rate = std::atoi(options_.frameRate.c_str());
    // The constructor does not check the initial rate, so an unusable label ends up here as 30.
    return rate >= 1 && rate <= 240 ? rate : 30;
}

SimCamera::Framing SimCamera::framing() const {
    // The optical zoom narrows the view around the centre; the digital crop then picks a part
    // of that view.
    Framing f;
    f.zoom = zoom_ * dzoom_;
    // The crop centre is relative to the optical view, whose side is 1/zoom_ of the full picture,
    // so its offset from the middle shrinks by that factor. With zoom_ 2, dzoom_ 2 and dcx_ 0.75,
    // the zoom is 4 and cx is 0.625: the result spans 0.5 to 0.75, the right half of the optical
    // view's 0.25 to 0.75.
    f.cx = 0.5 + (dcx_ - 0.5) / zoom_;
    f.cy = 0.5 + (dcy_ - 0.5) / zoom_;
    return f;
}

} // namespace qv::sim
