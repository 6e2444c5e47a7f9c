#pragma once

#include <vector>

namespace qv::ui {

// A rectangle in screen points in the stored coordinate system of window frames: origin at
// the bottom-left corner of the primary screen, y upwards (the windowing toolkit's top-left
// coordinates are converted in one place, app/ui/ScreenCoordinates).
struct DisplayRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double area() const { return width * height; }
    bool isEmpty() const { return !(width > 0) || !(height > 0); }
    // True when the two overlap with a positive area (touching edges do not count).
    bool intersects(const DisplayRect& other) const;

    bool operator==(const DisplayRect&) const = default;
};

// One screen: its whole frame and its visible frame (without panels and docks).
struct DisplayScreen {
    DisplayRect frame;
    DisplayRect visibleFrame;
};

using DisplayScreens = std::vector<DisplayScreen>;

} // namespace qv::ui
