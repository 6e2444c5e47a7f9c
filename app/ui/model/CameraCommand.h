#pragma once

#include "app/ui/model/DigitalCrop.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace qv::ui {

// One command to the phone application: its name and its parameter object (string keys;
// booleans, numbers written from doubles, strings; an empty object when it takes none). The
// control channel adds the protocol fields when it frames the command.
struct CameraCommand {
    static inline constexpr std::string_view kGetStatus = "getStatus";
    static inline constexpr std::string_view kRequestKeyframe = "requestKeyframe";
    static inline constexpr std::string_view kSetZoom = "setZoom";
    static inline constexpr std::string_view kResetZoom = "resetZoom";
    static inline constexpr std::string_view kSetDigitalCrop = "setDigitalCrop";
    static inline constexpr std::string_view kResetDigitalCrop = "resetDigitalCrop";
    static inline constexpr std::string_view kSetFocusPoint = "setFocusPoint";
    static inline constexpr std::string_view kSetAEAFLock = "setAEAFLock";
    static inline constexpr std::string_view kFlipCamera = "flipCamera";
    static inline constexpr std::string_view kSelectLens = "selectLens";
    static inline constexpr std::string_view kSetResolution = "setResolution";
    static inline constexpr std::string_view kSetFrameRate = "setFrameRate";

    std::string name;
    nlohmann::json parameters = nlohmann::json::object();

    static CameraCommand getStatus();
    static CameraCommand requestKeyframe();
    // {"factor"}: the optical zoom factor; the caller keeps it within the phone's lens range.
    static CameraCommand setZoom(double factor);
    static CameraCommand resetZoom();
    // {"zoom", "cx", "cy"} of the crop, clamped.
    static CameraCommand setDigitalCrop(const DigitalCrop& crop);
    static CameraCommand resetDigitalCrop();
    // {"x", "y"} on the full frame, origin top-left, each limited to [0, 1].
    static CameraCommand setFocusPoint(double x, double y);
    static CameraCommand setAEAFLock(bool locked);
    static CameraCommand flipCamera();
    static CameraCommand selectLens(const std::string& lensID);
    // The resolution label as the phone listed it.
    static CameraCommand setResolution(const std::string& resolution);
    // The frame-rate label as the phone listed it (without any " fps" shown to the user).
    static CameraCommand setFrameRate(const std::string& frameRate);

    bool operator==(const CameraCommand&) const = default;
};

} // namespace qv::ui
