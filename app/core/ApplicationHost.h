#pragma once

#include <memory>
#include <string>

namespace qv::core {

class StatusMenu;

// What the application delegate needs from the application object that runs it. The
// program's main file implements it on the GUI toolkit; tests implement it directly.
// Called on the main thread.
class ApplicationHost {
public:
    enum class AlertStyle { informational, warning };

    virtual ~ApplicationHost() = default;

    // The bundle identifier, empty when the program runs outside a bundle and has none.
    virtual std::string bundleIdentifier() const = 0;
    // The application bundle's path (or the executable's folder outside a bundle).
    virtual std::string bundlePath() const = 0;
    virtual int processIdentifier() const = 0;
    // Asks the application to terminate: the event loop ends, then applicationWillTerminate.
    virtual void terminate() = 0;

    // The menu-bar menu; none where the host has no user interface.
    virtual std::shared_ptr<StatusMenu> makeStatusMenu() { return nullptr; }
    // A regular application (taskbar entry, main menu) while a preview window is visible,
    // tray only otherwise; with `activate`, a regular application also takes the focus.
    virtual void updateActivationPolicy(bool /*activate*/) {}
    // Shows a modal alert and returns once the user has dismissed it.
    virtual void showAlert(AlertStyle /*style*/, const std::string& /*message*/, const std::string& /*details*/) {}
};

} // namespace qv::core
