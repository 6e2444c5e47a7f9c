/*
 * Tests whether two screen rectangles overlap.
 */
#include "app/ui/model/DisplayGeometry.h"

namespace qv::ui {

bool DisplayRect::intersects(const DisplayRect& other) const {
    if (isEmpty() || other.isEmpty()) return false;
    // Strict comparisons: spans 0 to 10 and 10 to 20 only touch.
    return x < other.x + other.width && other.x < x + width && y < other.y + other.height &&
           other.y < y + height;
}

} // namespace qv::ui
