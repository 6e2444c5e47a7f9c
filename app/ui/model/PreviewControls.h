#pragma once

#include <string>
#include <vector>

namespace qv::ui {

// Everything the preview window's control bar and badge show, as the controller decided it.
// The window applies it as a whole; a segmented picker rewrites its segments only when its
// labels differ from the ones it shows.
struct PreviewControls {
    struct Picker {
        std::vector<std::string> labels;
        int selected = -1; // -1: no segment selected
        bool visible = false;
        bool operator==(const Picker&) const = default;
    };

    static constexpr int kBarHeight = 76;
    static constexpr int kBarHeightWithFormats = 104;

    double zoomMinimum = 1.0;
    double zoomMaximum = 1.0;
    double zoomValue = 1.0;
    std::string zoomLabel = "1.0×";
    bool aeafLocked = false;
    std::string facingText = "Facing: —";
    Picker lenses;
    // "Flip Camera" follows the lens picker (12 after it) while it shows, else "AE/AF Lock" (16).
    bool flipFollowsLensPicker = false;
    Picker resolutions;
    Picker frameRates;
    bool formatRowVisible = false;
    int barHeight = kBarHeight;
    // Zoom, lock, flip, the pickers and "Reset Zoom"; "Keep on Top" is always enabled.
    bool controlsEnabled = false;
    bool alwaysOnTop = false;
    // The picture drawn left–right swapped ("Mirror Preview"; always enabled).
    bool mirrored = false;
    std::string statusText = "Waiting…";
    bool reconnectingBadgeVisible = false;

    bool operator==(const PreviewControls&) const = default;
};

} // namespace qv::ui
