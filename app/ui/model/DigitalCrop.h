#pragma once

namespace qv::ui {

// A point in normalised coordinates (x to the right, y downwards, 0 to 1 across the area it
// belongs to).
struct NormalPoint {
    double x = 0;
    double y = 0;
    bool operator==(const NormalPoint&) const = default;
};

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

    // The full-frame point shown at `point` of the displayed, cropped picture (normalised
    // within it), each coordinate limited to [0, 1].
    NormalPoint framePoint(NormalPoint point) const;

    // The crop moved with the picture dragged by (dx, dy) picture widths and heights (x to the
    // right, y downwards): the visible square moves the other way by that fraction of its side,
    // then clamped. Dragging right by the picture's whole width at zoom 2 moves cx left by 0.5.
    DigitalCrop panned(double dx, double dy) const;

    bool isZoomed() const { return zoom > kZoomedThreshold; }

    bool operator==(const DigitalCrop&) const = default;
};

} // namespace qv::ui
