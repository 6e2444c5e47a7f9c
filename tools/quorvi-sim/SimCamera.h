#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace qv::sim {

// The simulated phone's camera: lenses with their zoom ranges, the capture resolution and
// frame rate the video is encoded at, optical zoom, focus/exposure lock, facing and the
// phone-side digital crop. It answers the phone application's command vocabulary and
// describes itself as the status object the application sends.
//
// A plain value: the owner serialises access.
class SimCamera {
public:
    struct Lens {
        std::string id;
        std::string name;
        double minZoom = 1.0;
        double maxZoom = 1.0;
    };

    struct Options {
        // Offered capture sizes as "<width>x<height>" labels and frame rates as decimal labels.
        std::vector<std::string> resolutions{"640x360", "1280x720", "1920x1080"};
        std::vector<std::string> frameRates{"24", "30", "60"};
        std::string resolution = "640x360";
        std::string frameRate = "30";
        bool digitalCrop = true; // offers the phone-side crop ("dcrop")
        // How many of the back camera's lenses it offers (Wide, Ultra Wide, Telephoto), 1 to 3.
        int backLenses = 3;
        // An empty list offers no choice: the status lists none, and the setter refuses all.
    };

    // What applying a command did.
    struct Effect {
        bool known = false;           // the command is part of the vocabulary
        bool statusChanged = false;   // something the status object shows changed
        bool keyframe = false;        // a key frame must go out at once
        bool encodingChanged = false; // size or rate changed: new parameter sets, then a key frame
    };

    // The optical zoom and the digital crop combined: the part of the full pattern on show.
    struct Framing {
        double zoom = 1.0; // 1 = the whole picture
        double cx = 0.5;
        double cy = 0.5;
    };

    SimCamera() : SimCamera(Options{}) {}
    explicit SimCamera(Options options);

    // Applies one command object ({"v":1,"cmd":...,params}). Bad or missing parameters leave
    // the state unchanged.
    Effect apply(const nlohmann::json& command);

    // The status object: lenses, lensID, resolutions, resolution, frameRates, frameRate,
    // minZoom, maxZoom, zoom, aeafLocked, facing and, when offered, dcrop with dzoom/dcx/dcy.
    nlohmann::json status() const;

    int width() const;
    int height() const;
    int framesPerSecond() const;
    Framing framing() const;

    const std::string& facing() const { return facing_; }
    const std::string& lensID() const { return lensID_; }
    double zoom() const { return zoom_; }
    bool aeafLocked() const { return aeafLocked_; }
    double focusX() const { return focusX_; }
    double focusY() const { return focusY_; }

    // Parses "<width>x<height>" into even sizes between 16 and 8192; false otherwise.
    static bool parseResolution(const std::string& label, int& width, int& height);

private:
    const Lens* currentLens() const;
    const std::vector<Lens>& lenses() const;
    void selectLens(const Lens& lens);

    Options options_;
    std::vector<Lens> backLenses_;
    std::vector<Lens> frontLenses_;
    std::string facing_ = "back";
    std::string lensID_;
    double zoom_ = 1.0;
    bool aeafLocked_ = false;
    double focusX_ = 0.5;
    double focusY_ = 0.5;
    double dzoom_ = 1.0;
    double dcx_ = 0.5;
    double dcy_ = 0.5;
};

} // namespace qv::sim
