/*
 * Folds phone status messages into the stored camera state key by key; a key that is missing or of
 * the wrong type leaves its field as it was. applyStatus() parses the text and passes the object
 * to applyStatusObject(), which settles the zoom range before the current zoom because the limit
 * comes from that range. A zoom clearly above the limit is corrected here and also answered with a
 * command that the owner has to send.
 */
#include "app/ui/model/PhoneCameraState.h"

#include "app/ui/model/PhoneStatus.h"

#include <algorithm>
#include <cmath>

namespace qv::ui {

PhoneCameraState::StatusOutcome PhoneCameraState::applyStatus(std::string_view payload) {
    const std::optional<nlohmann::json> status = PhoneStatus::parseObject(payload);
    if (!status) return {};
    return applyStatusObject(*status);
}

PhoneCameraState::StatusOutcome PhoneCameraState::applyStatusObject(const nlohmann::json& status) {
    StatusOutcome outcome;
    if (!status.is_object()) return outcome;
    outcome.applied = true;

    // Zoom range: never more than 2×, whatever larger maximum the phone reports.
    if (const auto v = PhoneStatus::number(status, "minZoom")) minZoom = std::max(kMinZoomFloor, *v);
    if (const auto v = PhoneStatus::number(status, "maxZoom")) maxZoom = *v;
    // A reported range of 1 to 5 is stored as 1 to 2. A minimum of 3 leaves maxZoom at 2, below
    // minZoom, which is why the bounds below take the larger of the two again.
    maxZoom = std::min(kLensZoomCap, std::max(minZoom, maxZoom));

    // Current zoom. Above the allowed maximum the phone is told the maximum, once per status.
    // The bound never falls below `minZoom`, so the factor sent back stays in the phone's range
    // even for a phone whose smallest zoom exceeds the cap.
    if (const auto v = PhoneStatus::number(status, "zoom")) currentZoom = *v;
    const double upper = lensZoomUpperBound();
    // With a limit of 2, a reported 2.5 becomes 2 and is answered, while 2.0005 is within the
    // tolerance and is only limited locally, so rounding triggers no command.
    if (currentZoom > upper + kZoomTolerance) {
        currentZoom = upper;
        outcome.replies.push_back(CameraCommand::setZoom(upper));
    } else {
        currentZoom = std::min(std::max(maxZoom, minZoom), std::max(currentZoom, minZoom));
    }

    if (const auto v = PhoneStatus::flag(status, "aeafLocked")) aeafLocked = *v;
    if (auto v = PhoneStatus::string(status, "facing")) facing = std::move(*v);

    if (const auto it = status.find("lenses"); it != status.end() && it->is_array()) {
        std::vector<Lens> offered;
        for (const nlohmann::json& element : *it) {
            auto id = PhoneStatus::string(element, "id");
            auto name = PhoneStatus::string(element, "name");
            // An incomplete lens is skipped and the others are kept; an empty array clears the
            // list.
            if (!id || !name) continue;
            offered.push_back(Lens{std::move(*id), std::move(*name)});
        }
        lenses = std::move(offered);
    }
    if (auto v = PhoneStatus::string(status, "lensID")) selectedLensID = std::move(*v);
    // Unlike the lenses, one element that is not a string rejects the whole list, and the old one
    // stays.
    if (auto v = PhoneStatus::stringList(status, "resolutions")) resolutions = std::move(*v);
    if (auto v = PhoneStatus::string(status, "resolution")) selectedResolution = std::move(*v);
    if (auto v = PhoneStatus::stringList(status, "frameRates")) frameRates = std::move(*v);
    if (auto v = PhoneStatus::string(status, "frameRate")) selectedFrameRate = std::move(*v);
    return outcome;
}

double PhoneCameraState::lensZoomUpperBound() const {
    return std::max(minZoom, std::min(kLensZoomCap, std::max(maxZoom, minZoom)));
}

double PhoneCameraState::clampedLensZoom(double value) const {
    // NaN keeps the current zoom rather than jumping to a limit.
    if (std::isnan(value)) return currentZoom;
    return std::min(lensZoomUpperBound(), std::max(minZoom, value));
}

// The digital crop and its mode are left alone too; setDigitalZoomAvailable(false) resets those.
void PhoneCameraState::resetToDisconnected() {
    facing = std::string(kUnknownFacing);
    aeafLocked = false;
    lenses.clear();
    selectedLensID.clear();
    resolutions.clear();
    selectedResolution.clear();
    frameRates.clear();
    selectedFrameRate.clear();
}

bool PhoneCameraState::setDigitalZoomAvailable(bool available) {
    const bool changed = digitalZoomAvailable != available;
    digitalZoomAvailable = available;
    // Runs on each call with false, so the crop is reset even when the mode was already off and
    // the result is false.
    if (!available) crop = DigitalCrop::identity();
    return changed;
}

} // namespace qv::ui
