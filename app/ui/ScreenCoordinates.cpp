/*
 * Converts rectangles between Qt's downward y axis and a stored form whose y axis points up from
 * the primary screen's bottom edge. Both directions take the same primary frame, an empty one when
 * there is no screen.
 */
#include "app/ui/ScreenCoordinates.h"

#include <QGuiApplication>
#include <QScreen>

#include <cmath>

namespace qv::ui {

namespace {
QRect primaryGeometry() {
    const QScreen* primary = QGuiApplication::primaryScreen();
    return primary ? primary->geometry() : QRect();
}
} // namespace

DisplayRect ScreenCoordinates::toStored(const QRect& rect, const QRect& primary) {
    const double primaryBottom = double(primary.y()) + primary.height();
    // The stored y is the distance from the primary's bottom up to the rectangle's bottom: on a
    // 1080 high primary at the origin, y 200 with height 640 gives 240, and fromStored returns
    // 1080 - 240 - 640 = 200.
    return DisplayRect{double(rect.x() - primary.x()), primaryBottom - (double(rect.y()) + rect.height()),
                       double(rect.width()), double(rect.height())};
}

QRect ScreenCoordinates::fromStored(const DisplayRect& rect, const QRect& primary) {
    const double primaryBottom = double(primary.y()) + primary.height();
    const long x = std::lround(rect.x + primary.x());
    const long y = std::lround(primaryBottom - rect.y - rect.height);
    return QRect(int(x), int(y), int(std::lround(rect.width)), int(std::lround(rect.height)));
}

DisplayRect ScreenCoordinates::toStored(const QRect& rect) { return toStored(rect, primaryGeometry()); }

QRect ScreenCoordinates::fromStored(const DisplayRect& rect) { return fromStored(rect, primaryGeometry()); }

DisplayScreens ScreenCoordinates::screens() {
    DisplayScreens out;
    const QRect primary = primaryGeometry();
    for (const QScreen* screen : QGuiApplication::screens())
        out.push_back({toStored(screen->geometry(), primary), toStored(screen->availableGeometry(), primary)});
    return out;
}

} // namespace qv::ui
