#pragma once

namespace qv::ui {

// A crop of the phone's full frame in normalised coordinates (x to the right, y downwards,
// 0 to 1 across the uncropped frame): `zoom` from 1 to 4 and the centre (`cx`, `cy`) of the
// visible square of side 1/zoom. A clamped crop keeps that square inside the frame.
struct DigitalCrop {
    static constexpr double kMinZoom = 1.0;
    static constexpr double kMaxZoom = 4.0;
    // Above this the crop counts as zoomed in.
    static constexpr double kZoomedThreshold = 1.0005;

    double zoom = 1.0;
    double cx = 0.5;
    double cy = 0.5;

    // Zoom 1 at the centre.
    static DigitalCrop identity() { return DigitalCrop{}; }

    // Zoom limited to [1, 4], then each centre coordinate to [0.5/zoom, 1 − 0.5/zoom]. A value
    // that is not a number falls back to the identity's.
    DigitalCrop clamped() const;

    // The crop at `newZoom` (limited to [1, 4]) that keeps the frame point under the anchor
    // where it is; the anchor is normalised within the displayed, cropped picture.
    DigitalCrop zoomedAround(double newZoom, double anchorX, double anchorY) const;

    bool isZoomed() const { return zoom > kZoomedThreshold; }

    bool operator==(const DigitalCrop&) const = default;
};

} // namespace qv::ui
