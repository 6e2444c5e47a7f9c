#pragma once

#include "app/ui/model/DisplayGeometry.h"

#include <functional>
#include <memory>

namespace qv::ui {

class PreviewWindowController;
class PreviewWindowView;

// The windowing toolkit as preview controllers reach it: it builds their windows and lists
// the screens. The program's main file installs one (on Qt widgets) before any controller
// builds a window; without one, controllers keep their state and show no window (tests of
// the application core, programs without a display).
//
// Main thread only.
class PreviewWindowSystem {
public:
    virtual ~PreviewWindowSystem() = default;

    // A new, hidden window for the controller, reporting to it.
    virtual std::unique_ptr<PreviewWindowView> createWindow(PreviewWindowController& controller) = 0;
    // The screens in the system's order, in stored coordinates; empty when unknown.
    virtual DisplayScreens screens() const = 0;
    // How many device pixels one point has on the screen that shows most windows.
    virtual double displayScale() const = 0;

    static void install(std::shared_ptr<PreviewWindowSystem> system);
    // The installed system, or nullptr.
    static std::shared_ptr<PreviewWindowSystem> installed();
    // The screens of the installed system (empty without one).
    static DisplayScreens currentScreens();

    // The application's activation rule (a regular application while a preview window is
    // visible, tray-only otherwise), set by whoever owns the application menu. Running it
    // without a handler does nothing.
    static void setActivationPolicyHandler(std::function<void(bool activate)> handler);
    static void updateActivationPolicy(bool activate);
};

} // namespace qv::ui
