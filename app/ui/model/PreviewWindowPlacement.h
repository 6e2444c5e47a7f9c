#pragma once

#include "app/ui/model/DisplayGeometry.h"

#include <optional>
#include <string>
#include <string_view>

namespace qv::log {
class Logger;
}
namespace qv::sys {
class UserDefaults;
}

namespace qv::ui {

// Where preview windows reopen: the one frame every preview window saves when it moves,
// resizes or closes ("PreviewWindowFrame", in the textual rectangle form "{{x, y}, {w, h}}"
// in stored coordinates, see DisplayRect), and the checks that decide whether a stored frame
// is still a sensible place to open at. Stateless; any thread (the user defaults are
// thread-safe), in practice the main thread.
class PreviewWindowPlacement {
public:
    static constexpr const char* kFrameKey = "PreviewWindowFrame";
    static constexpr const char* kMigrationV1Key = "PreviewWindowFrameClampMigration_v1";
    static constexpr const char* kMigrationV2Key = "PreviewWindowFrameClampMigration_v2";

    static constexpr double kDefaultWidth = 960;
    static constexpr double kDefaultHeight = 640;
    static constexpr double kMinWidth = 760;
    static constexpr double kMinHeight = 370;
    // The launch check accepts frames down to this width (older builds had a smaller minimum).
    static constexpr double kLaunchCheckMinWidth = 560;
    static constexpr double kCapWidth = 1440;
    static constexpr double kCapHeight = 960;
    static constexpr double kTolerance = 0.5;
    // The part of the largest screen a restored frame may take beyond the default size: three
    // quarters, so that a 1200 × 700 window on a 1920 × 1080 screen reopens as it was while a
    // 1300 × 700 one on a 1440 × 900 screen does not (half the screen would refuse the first).
    static constexpr double kScreenShare = 0.75;

    // "{{x, y}, {w, h}}", each number written in its shortest exact form.
    static std::string format(const DisplayRect& rect);
    // Reads the numbers of that form in order, as the platform's reader does: anything that
    // does not parse gives zeros for what is missing (an empty rectangle).
    static DisplayRect parse(std::string_view text);

    // The stored frame if it is still sensible: finite, at least minW × minH, at most the
    // caps, at most the cap tied to the default size and the largest screen, and touching the
    // visible frame of some screen. Nothing otherwise (or without a stored string or screens).
    static std::optional<DisplayRect> restoredFrame(sys::UserDefaults& defaults, const DisplayScreens& screens,
                                                    double minW, double minH, double defW, double defH);
    static std::optional<DisplayRect> restoredFrame(std::string_view stored, const DisplayScreens& screens,
                                                    double minW, double minH, double defW, double defH);

    // Room kept around a window's frame (its content) for what the window manager adds: the
    // title bar above, a border on the other sides.
    struct Decoration {
        double left, right, top, bottom;
    };
    static constexpr double kTitleBarAllowance = 40;
    static constexpr Decoration kDecorationAllowance{4, 4, kTitleBarAllowance, 4};

    // The frame made to lie, decoration included, within the visible area of the screen it
    // overlaps most (the first screen when it overlaps none): shrunk to that area (never
    // below minW × minH unless the area itself is smaller), then moved just enough to lie
    // within it. Unchanged without screens.
    static DisplayRect fittedToScreen(const DisplayRect& frame, const DisplayScreens& screens, double minW,
                                      double minH, Decoration decoration = kDecorationAllowance);

    // Stores the frame, or removes the stored one when the frame is not finite or larger than
    // the caps.
    static void saveFrame(sys::UserDefaults& defaults, const DisplayRect& frame);

    // The launch check: removes a stored frame that could never be restored, with its log
    // line; removes the first migration marker and sets the second. Returns whether the frame
    // was removed.
    static bool clearInvalidStoredFrame(sys::UserDefaults& defaults, const DisplayScreens& screens,
                                        const log::Logger& log);
};

} // namespace qv::ui
