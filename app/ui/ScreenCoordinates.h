#pragma once

#include "app/ui/model/DisplayGeometry.h"

#include <QRect>

namespace qv::ui {

// The one place where Qt's screen coordinates (origin at the top-left of the virtual
// desktop, y downwards) meet the stored ones of window frames (origin at the bottom-left
// corner of the primary screen, y upwards), so that a frame stored by any build of Quorvi
// reads back the same. Main thread (it asks QGuiApplication for the primary screen).
class ScreenCoordinates {
public:
    static DisplayRect toStored(const QRect& rect);
    static QRect fromStored(const DisplayRect& rect);
    // With the primary screen's frame given (for tests of the arithmetic).
    static DisplayRect toStored(const QRect& rect, const QRect& primary);
    static QRect fromStored(const DisplayRect& rect, const QRect& primary);

    // QGuiApplication::screens() in its order: each screen's geometry and available geometry.
    static DisplayScreens screens();
};

} // namespace qv::ui
