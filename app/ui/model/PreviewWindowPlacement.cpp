/*
 * Saves a preview window's frame as text in the user defaults and decides later whether that text
 * still describes a usable place. saveFrame writes through format; restoredFrame reads back
 * through parse and returns the rectangle untouched or nothing, so a bad frame is refused, not
 * repaired. clearInvalidStoredFrame runs the same tests and deletes what fails. fittedToScreen is
 * independent of the stored text: it shrinks and moves a frame the caller already has.
 */
#include "app/ui/model/PreviewWindowPlacement.h"

#include "platform/log/Logger.h"
#include "platform/sys/UserDefaults.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace qv::ui {

namespace {

std::string number(double value) {
    std::array<char, 64> buffer{};
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    if (ec != std::errc()) return "0";
    std::string text(buffer.data(), end);
    return text == "-0" ? "0" : text;
}

bool finite(const DisplayRect& r) {
    return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height);
}

// Allows half a point above each cap, so 1440.5 × 960.5 passes and 1441 × 960 does not. There is
// no lower limit, and NaN fails because its comparisons are false.
bool withinCaps(double width, double height) {
    return width <= PreviewWindowPlacement::kCapWidth + PreviewWindowPlacement::kTolerance &&
           height <= PreviewWindowPlacement::kCapHeight + PreviewWindowPlacement::kTolerance;
}

} // namespace

std::string PreviewWindowPlacement::format(const DisplayRect& r) {
    return "{{" + number(r.x) + ", " + number(r.y) + "}, {" + number(r.width) + ", " + number(r.height) + "}}";
}

DisplayRect PreviewWindowPlacement::parse(std::string_view text) {
    // The numbers in order; a character that cannot start one is skipped. strtod needs a
    // terminated string.
    std::string copy(text);
    std::array<double, 4> values{};
    size_t found = 0;
    const char* p = copy.c_str();
    while (*p && found < values.size()) {
        const char c = *p;
        if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.') {
            char* end = nullptr;
            double v = std::strtod(p, &end);
            // strtod consumes nothing for a lone sign or dot; the character is then skipped like
            // any other, so the loop moves on. An overflowing number such as 1e999 comes back
            // infinite, so callers must still test for finite values.
            if (end != p) {
                values[found++] = v;
                p = end;
                continue;
            }
        }
        ++p;
    }
    return DisplayRect{values[0], values[1], values[2], values[3]};
}

std::optional<DisplayRect> PreviewWindowPlacement::restoredFrame(sys::UserDefaults& defaults,
                                                                 const DisplayScreens& screens, double minW,
                                                                 double minH, double defW, double defH) {
    auto stored = defaults.stringValue(kFrameKey);
    if (!stored) return std::nullopt;
    return restoredFrame(*stored, screens, minW, minH, defW, defH);
}

std::optional<DisplayRect> PreviewWindowPlacement::restoredFrame(std::string_view stored,
                                                                 const DisplayScreens& screens, double minW,
                                                                 double minH, double defW, double defH) {
    const DisplayRect r = parse(stored);
    if (!finite(r)) return std::nullopt;
    if (r.width < minW || r.height < minH || !withinCaps(r.width, r.height)) return std::nullopt;
    if (screens.empty()) return std::nullopt;
    // The largest screen; the earlier one on equal areas.
    const DisplayScreen* largest = &screens.front();
    for (const auto& screen : screens)
        if (screen.frame.area() > largest->frame.area()) largest = &screen;
    // The default size stays allowed on small screens, and the fixed caps win on large ones. With
    // a 960 × 640 default, a 1280 × 800 screen gives 960 × 640 (three quarters of its height is
    // only 600) and a 2560 × 1440 screen gives 1440 × 960.
    const double capW = std::min(kCapWidth, std::max(defW, kScreenShare * largest->frame.width));
    const double capH = std::min(kCapHeight, std::max(defH, kScreenShare * largest->frame.height));
    if (r.width > capW + kTolerance || r.height > capH + kTolerance) return std::nullopt;
    for (const auto& screen : screens)
        if (r.intersects(screen.visibleFrame)) return r;
    return std::nullopt;
}

namespace {
// The shared area, zero when the rectangles only touch. Both sides are tested because two negative
// ones would multiply to a positive area.
double overlap(const DisplayRect& a, const DisplayRect& b) {
    const double w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
    const double h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
    return w > 0 && h > 0 ? w * h : 0;
}
} // namespace

DisplayRect PreviewWindowPlacement::fittedToScreen(const DisplayRect& frame, const DisplayScreens& screens,
                                                   double minW, double minH, Decoration d) {
    if (screens.empty() || !finite(frame)) return frame;
    // The window as the screen sees it (y grows upwards here: the title bar is above).
    const DisplayRect outer{frame.x - d.left, frame.y - d.bottom, frame.width + d.left + d.right,
                            frame.height + d.top + d.bottom};
    const DisplayScreen* best = &screens.front();
    double bestOverlap = 0;
    for (const auto& screen : screens) {
        const double o = overlap(outer, screen.visibleFrame);
        // Strictly greater keeps the earlier screen on a tie, and the first screen when nothing
        // overlaps.
        if (o > bestOverlap) {
            best = &screen;
            bestOverlap = o;
        }
    }
    const DisplayRect area = best->visibleFrame.isEmpty() ? best->frame : best->visibleFrame;
    if (area.isEmpty()) return frame;
    // The room for the content: the area less the decoration.
    const DisplayRect room{area.x + d.left, area.y + d.bottom, std::max(0.0, area.width - d.left - d.right),
                           std::max(0.0, area.height - d.top - d.bottom)};
    DisplayRect r = frame;
    r.width = std::min(r.width, std::max(std::min(minW, room.width), room.width));
    r.height = std::min(r.height, std::max(std::min(minH, room.height), room.height));
    // Shrinking comes first because the upper bound depends on the final size. With the default
    // decoration, a 1440 × 900 area at the origin leaves 1432 × 856 at (4, 4), so a 960-wide frame
    // at x = 1000 moves to 476. The outer max keeps the bounds in the order std::clamp requires.
    r.x = std::clamp(r.x, room.x, std::max(room.x, room.x + room.width - r.width));
    r.y = std::clamp(r.y, room.y, std::max(room.y, room.y + room.height - r.height));
    return r;
}

void PreviewWindowPlacement::saveFrame(sys::UserDefaults& defaults, const DisplayRect& frame) {
    if (std::isfinite(frame.width) && std::isfinite(frame.height) && finite(frame) &&
        withinCaps(frame.width, frame.height)) {
        defaults.setString(kFrameKey, format(frame));
    } else {
        // Removing the key keeps an older frame from coming back in place of the refused one.
        defaults.remove(kFrameKey);
    }
}

bool PreviewWindowPlacement::clearInvalidStoredFrame(sys::UserDefaults& defaults, const DisplayScreens& screens,
                                                     const log::Logger& log) {
    bool cleared = false;
    if (auto stored = defaults.stringValue(kFrameKey)) {
        const DisplayRect r = parse(*stored);
        // A stored 600 × 400 frame that fits the screens is kept here, although restoredFrame
        // called with kMinWidth would refuse it.
        const bool unusable = !std::isfinite(r.width) || !std::isfinite(r.height) ||
                              !withinCaps(r.width, r.height) ||
                              !restoredFrame(*stored, screens, kLaunchCheckMinWidth, kMinHeight, kDefaultWidth,
                                             kDefaultHeight);
        if (unusable) {
            defaults.remove(kFrameKey);
            log.standard("QuorviMac: cleared oversized PreviewWindowFrame " + *stored + " → default 960×540");
            cleared = true;
        }
    }
    defaults.remove(kMigrationV1Key);
    defaults.setBool(kMigrationV2Key, true);
    return cleared;
}

} // namespace qv::ui
