#pragma once

#include <string>

namespace qv::ui {

// The user's input over the preview's picture as the overlay hands it to the controller, in
// the overlay's coordinates: points, x to the right and y downwards.

// A drag that pans the crop: its start (zero delta), its moves, its end (zero delta).
enum class PanPhase { began, changed, ended };

// Where a scroll event lies in a trackpad gesture: outside any (a mouse wheel), in the
// fingers' part (began, changed, ended) or in the momentum that follows the lift.
enum class ScrollPhase { none, began, changed, ended, momentum };

struct ScrollInput {
    // Points for precise (trackpad) deltas; for a mouse wheel, notches (one notch is ±1; a
    // high-resolution wheel gives fractions).
    // Positive y scrolls up: the content moves down, a mouse wheel turned away from the user.
    double deltaX = 0;
    double deltaY = 0;
    bool precise = false;
    ScrollPhase phase = ScrollPhase::none;
    // The deltas are inverted from the device's movement ("natural" scrolling).
    bool inverted = false;
};

// A key press while the preview window is active, as the zoom keys read it.
struct ZoomKeyInput {
    // The key's character ignoring modifiers other than shift ("=", "+", "-", "_", ...).
    std::string characters;
    // The key is on the numeric keypad.
    bool keypad = false;
    // The preview is the active window, and no text field of it has the keyboard focus.
    bool windowIsKey = true;
    bool textFieldFocused = false;
};

// Where the picture is drawn in the overlay (points, top-left origin).
struct OverlayRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool hasArea() const { return width > 0 && height > 0; }
    bool operator==(const OverlayRect&) const = default;
};

} // namespace qv::ui
