/*
 * Builds each command as a value, a name plus a JSON parameter object, through named(); sending is
 * left to the caller. Only the crop and the focus point are limited here, while the zoom factor
 * and the strings pass through as given.
 */
#include "app/ui/model/CameraCommand.h"

#include <algorithm>
#include <cmath>

namespace qv::ui {
namespace {

CameraCommand named(std::string_view name, nlohmann::json parameters = nlohmann::json::object()) {
    return CameraCommand{std::string(name), std::move(parameters)};
}

double unitInterval(double value) {
    // Tested first because max(0.0, NaN) yields 0.0, which would put the point on the edge instead
    // of the middle.
    if (std::isnan(value)) return 0.5;
    return std::min(1.0, std::max(0.0, value));
}

} // namespace

CameraCommand CameraCommand::getStatus() {
    return named(kGetStatus);
}

CameraCommand CameraCommand::requestKeyframe() {
    return named(kRequestKeyframe);
}

CameraCommand CameraCommand::setZoom(double factor) {
    // The JSON library reads a braced list of key and value pairs as an object, so 1.5 becomes
    // {"factor": 1.5}.
    return named(kSetZoom, {{"factor", factor}});
}

CameraCommand CameraCommand::resetZoom() {
    return named(kResetZoom);
}

CameraCommand CameraCommand::setDigitalCrop(const DigitalCrop& crop) {
    // Zoom 2 with cx 0.9 goes out as cx 0.75, the furthest centre that fits.
    const DigitalCrop c = crop.clamped();
    return named(kSetDigitalCrop, {{"zoom", c.zoom}, {"cx", c.cx}, {"cy", c.cy}});
}

CameraCommand CameraCommand::resetDigitalCrop() {
    return named(kResetDigitalCrop);
}

CameraCommand CameraCommand::setFocusPoint(double x, double y) {
    return named(kSetFocusPoint, {{"x", unitInterval(x)}, {"y", unitInterval(y)}});
}

CameraCommand CameraCommand::setAEAFLock(bool locked) {
    return named(kSetAEAFLock, {{"locked", locked}});
}

CameraCommand CameraCommand::flipCamera() {
    return named(kFlipCamera);
}

CameraCommand CameraCommand::selectLens(const std::string& lensID) {
    return named(kSelectLens, {{"lensID", lensID}});
}

CameraCommand CameraCommand::setResolution(const std::string& resolution) {
    return named(kSetResolution, {{"resolution", resolution}});
}

CameraCommand CameraCommand::setFrameRate(const std::string& frameRate) {
    return named(kSetFrameRate, {{"frameRate", frameRate}});
}

} // namespace qv::ui
