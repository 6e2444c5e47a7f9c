#pragma once

#include "app/extension-install/ExtensionInstallerState.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qv::core {

// The menu-bar menu as the application delegate feeds it and hears from it: the phone
// lines, the extension and virtual-camera lines, the lock and keep-on-top items, and one
// callback per action. The UI implements it (MenuBarManager); the delegate creates it
// through its ApplicationHost. Main thread only; an unset callback makes its action a no-op.
class StatusMenu {
public:
    virtual ~StatusMenu() = default;

    std::function<void()> onDisconnect;
    // "Connect": the phones the user disconnected connect again.
    std::function<void()> onConnect;
    std::function<void()> onInstallExtension;
    std::function<void()> onMoveToApplications;
    std::function<void()> onOpenExtensionSettings;
    std::function<void()> onQuit;
    std::function<void()> onShowPreview;
    std::function<void()> onFlipCamera;
    std::function<void()> onToggleAEAFLock;
    std::function<void()> onToggleAlwaysOnTop;

    // The phone lines in attach order (possibly none), whether any phone's stream is
    // connected, and the selected phone's name when two or more phones are attached.
    virtual void update(const std::vector<std::string>& lines, bool connected,
                        const std::optional<std::string>& selectedName) = 0;
    virtual void setExtensionState(const extinstall::ExtensionInstallerState& state) = 0;
    // The virtual camera's line.
    virtual void setSinkLine(const std::string& text) = 0;
    // The lock item's check mark and title ("AE/AF Lock ✓" while locked).
    virtual void setLockState(bool locked) = 0;
    virtual void setAlwaysOnTop(bool onTop) = 0;
    // Whether the virtual camera is up (the extension's sink connected): the dot is green only
    // while a phone streams and the camera carries its picture.
    virtual void setCameraAvailable(bool available) { (void)available; }
    // Whether a phone the user disconnected is attached ("Connect" is offered).
    virtual void setConnectOffered(bool offered) { (void)offered; }
    // Whether the menu lives in a system tray; without one it is carried by the preview
    // windows' menu bars, and the delegate opens the unbound preview at launch.
    virtual bool inSystemTray() const = 0;
};

} // namespace qv::core
