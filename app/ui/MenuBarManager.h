#pragma once

#include "app/core/StatusMenu.h"
#include "platform/log/Logger.h"
#include "platform/sys/LoginItem.h"

#include <QList>
#include <QPointer>
#include <filesystem>
#include <memory>
#include <optional>

class QAction;
class QColor;
class QKeyEvent;
class QMenu;
class QMenuBar;
class QObject;
class QSystemTrayIcon;
class QWidget;

namespace qv::ui {

// The application's face: a system-tray icon (the phone glyph with the connection dot) and
// its menu of phone, extension and virtual-camera lines and actions. It shows what the
// application delegate feeds it, toggles Open at Login itself, and hands every other action
// to the delegate through the StatusMenu callbacks.
//
// Without a system tray (no tray host on the desktop) the same menu is carried, as a menu of
// its own, by the menu bar of every visible preview window.
//
// Also owns the application-wide activation policy: "regular" (a main menu with "Quorvi" and
// "Window" in the preview windows' menu bars) while a window named kPreviewWindowName is
// visible, "accessory" (tray only) otherwise.
//
// Main thread only.
class MenuBarManager final : public core::StatusMenu {
public:
    enum class ActivationPolicy { accessory, regular };
    // The object name of preview windows.
    static constexpr const char* kPreviewWindowName = "qv.preview";
    // The menu's title where a menu bar carries it.
    static constexpr const char* kStatusMenuTitle = "Status";

    // `loginProgram` is what Open at Login starts: this bundle's executable. The tray is used
    // when the desktop has one (QSystemTrayIcon::isSystemTrayAvailable) and `allowTray`.
    static std::shared_ptr<MenuBarManager> create(std::filesystem::path loginProgram, bool allowTray = true);
    ~MenuBarManager() override;

    // StatusMenu
    void update(const std::vector<std::string>& lines, bool connected,
                const std::optional<std::string>& selectedName) override;
    void setExtensionState(const extinstall::ExtensionInstallerState& state) override;
    void setSinkLine(const std::string& text) override;
    void setLockState(bool locked) override;
    void setAlwaysOnTop(bool onTop) override;
    void setCameraAvailable(bool available) override;
    void setConnectOffered(bool offered) override;
    bool inSystemTray() const override { return tray_ != nullptr; }

    // The install item for the extension state and whether Alt (the Option key) is held.
    void refreshInstallItem(bool optionDown);
    // The Open at Login item from the autostart entry.
    void refreshOpenAtLogin();
    void toggleOpenAtLogin();

    // Menu open and closed: watches Alt while open.
    void menuWillOpen();
    void menuDidClose();
    bool watchingOptionKey() const { return optionKeyMonitor_ != nullptr; }
    // The tray icon was clicked: the menu pops up at the pointer.
    void buttonClicked();

    // Redraws the icon (palette, light/dark or connection changed).
    void refreshIcon();
    bool isConnected() const { return isConnected_; }
    bool cameraAvailable() const { return cameraAvailable_; }

    QMenu* menu() const { return menu_; }
    QSystemTrayIcon* tray() const { return tray_; }
    const extinstall::ExtensionInstallerState& extensionState() const { return extensionState_; }
    QList<QAction*> extraPhoneItems() const { return extraPhoneItems_; }

    struct Items {
        QAction* titleItem = nullptr;
        QAction* statusLine = nullptr;
        QAction* disconnectItem = nullptr;
        QAction* connectItem = nullptr;
        QAction* previewItem = nullptr;
        QAction* flipItem = nullptr;
        QAction* lockItem = nullptr;
        QAction* alwaysOnTopItem = nullptr;
        QAction* openAtLoginItem = nullptr;
        QAction* extensionLine = nullptr;
        QAction* sinkLine = nullptr;
        QAction* installItem = nullptr;
        QAction* moveItem = nullptr;
        QAction* settingsItem = nullptr;
        QAction* quitItem = nullptr;
    };
    const Items& items() const { return items_; }

    // Application-wide: the policy from the visible preview windows; with `activate`, a
    // regular application raises and focuses its preview windows.
    static void updateActivationPolicy(bool activate);
    // The main menu ("Quorvi", "Window"), made the first time and then given to every
    // visible preview window's menu bar.
    static void installMainMenu();
    static ActivationPolicy activationPolicy();
    // The menus a preview window's menu bar carries (tests and the window use it).
    static QList<QMenu*> mainMenus();

private:
    class EventWatcher;

    MenuBarManager(std::filesystem::path loginProgram, bool allowTray);
    void build();
    void handleQuit();
    // The colour of the panel around the tray icon, when the tray shows where it is.
    std::optional<QColor> panelColor() const;
    // The menu's key equivalents while it is open (a popup menu takes the keys itself).
    bool menuShortcut(QKeyEvent* key);
    void logOpenAtLoginStatus();

    log::Logger log_{"com.lantrel.QuorviMac", "app"};
    sys::LoginItem loginItem_;
    Items items_;
    bool isConnected_ = false;
    bool cameraAvailable_ = false;
    QList<QAction*> extraPhoneItems_;
    QMenu* menu_ = nullptr;
    QSystemTrayIcon* tray_ = nullptr;
    std::unique_ptr<EventWatcher> appearanceObserver_;
    extinstall::ExtensionInstallerState extensionState_;
    std::unique_ptr<EventWatcher> optionKeyMonitor_;
};

} // namespace qv::ui
