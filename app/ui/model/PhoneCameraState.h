#pragma once

#include "app/ui/model/CameraCommand.h"
#include "app/ui/model/DigitalCrop.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace qv::ui {

// What the Mac knows of one phone's camera, as the preview window shows and edits it. Folded
// from the phone's status messages; no widgets, no threads: its owner uses it on one thread
// (the main thread).
struct PhoneCameraState {
    struct Lens {
        std::string id;
        std::string name;
        bool operator==(const Lens&) const = default;
    };

    // Result of folding one status message in.
    struct StatusOutcome {
        bool applied = false;               // false: not JSON or not an object; nothing changed
        std::vector<CameraCommand> replies; // commands to send back to the phone, in order
    };

    static constexpr double kLensZoomCap = 2.0; // the optical zoom the Mac ever asks for
    static constexpr double kMinZoomFloor = 0.01;
    static constexpr double kZoomTolerance = 0.001;
    static inline constexpr std::string_view kUnknownFacing = "—";

    double minZoom = 1.0;
    double maxZoom = 1.0;
    double currentZoom = 1.0;
    bool aeafLocked = false;
    std::string facing{kUnknownFacing};
    std::vector<Lens> lenses;
    std::string selectedLensID;
    std::vector<std::string> resolutions;
    std::string selectedResolution;
    std::vector<std::string> frameRates;
    std::string selectedFrameRate;
    bool digitalZoomAvailable = false;
    DigitalCrop crop = DigitalCrop::identity();

    // Folds a status payload into the zoom range, the current zoom, the lock, the facing and
    // the lens, resolution and frame-rate lists and selections. A zoom above the allowed
    // maximum is pulled down to it and "setZoom" with that maximum is returned to be sent.
    // The digital crop keys are read separately (PhoneStatus::readPhoneCrop).
    StatusOutcome applyStatus(std::string_view payload);
    StatusOutcome applyStatusObject(const nlohmann::json& status);

    // The largest optical zoom the Mac may ask for: at most 2.0, never below `minZoom`.
    double lensZoomUpperBound() const;
    // `value` limited to [minZoom, lensZoomUpperBound()].
    double clampedLensZoom(double value) const;

    // Back to "no phone": facing unknown, unlocked, no lists or selections. The zoom range and
    // current zoom keep their last values.
    void resetToDisconnected();

    // Enters or leaves digital crop mode; leaving resets the crop to the identity. Returns
    // whether the mode changed.
    bool setDigitalZoomAvailable(bool available);
};

} // namespace qv::ui
