#include "app/ui/model/DigitalCrop.h"

#include <algorithm>
#include <cmath>

namespace qv::ui {
namespace {

double limitedZoom(double zoom) {
    if (std::isnan(zoom)) return DigitalCrop::kMinZoom;
    return std::min(DigitalCrop::kMaxZoom, std::max(DigitalCrop::kMinZoom, zoom));
}

double limitedCentre(double centre, double zoom) {
    if (std::isnan(centre)) return 0.5;
    const double half = 0.5 / zoom;
    return std::min(1.0 - half, std::max(half, centre));
}

} // namespace

DigitalCrop DigitalCrop::clamped() const {
    const double z = limitedZoom(zoom);
    return DigitalCrop{z, limitedCentre(cx, z), limitedCentre(cy, z)};
}

DigitalCrop DigitalCrop::zoomedAround(double newZoom, double anchorX, double anchorY) const {
    const DigitalCrop from = clamped();
    const double z1 = limitedZoom(newZoom);
    // Same zoom: same crop. The arithmetic below would cancel only up to rounding, and a crop
    // that differs in the last bit would count as a change and be sent to the phone.
    if (z1 == from.zoom) return from;
    const double ox = anchorX - 0.5;
    const double oy = anchorY - 0.5;
    const DigitalCrop moved{z1, from.cx + ox / from.zoom - ox / z1, from.cy + oy / from.zoom - oy / z1};
    return moved.clamped();
}

NormalPoint DigitalCrop::framePoint(NormalPoint point) const {
    const DigitalCrop c = clamped();
    const double side = 1.0 / c.zoom;
    const double x = c.cx - side / 2 + side * point.x;
    const double y = c.cy - side / 2 + side * point.y;
    // (a NaN point falls on the square's centre rather than leaving the frame)
    return {std::isnan(x) ? c.cx : std::clamp(x, 0.0, 1.0), std::isnan(y) ? c.cy : std::clamp(y, 0.0, 1.0)};
}

DigitalCrop DigitalCrop::panned(double dx, double dy) const {
    const DigitalCrop c = clamped();
    return DigitalCrop{c.zoom, c.cx - dx / c.zoom, c.cy - dy / c.zoom}.clamped();
}

} // namespace qv::ui
