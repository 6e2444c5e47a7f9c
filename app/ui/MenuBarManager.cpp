/*
 * Builds the status menu, shows it from a tray icon or, on a desktop with no tray, inside the menu
 * bar of each preview window, and keeps its items in step with the phones, the camera and the
 * extension. State comes in through the setters, which rewrite item texts and redraw the icon;
 * clicks go out through callbacks that the owner assigns. Menus and policy that outlive one
 * manager sit in a shared ApplicationMenus record. An application-wide event filter notices
 * preview windows being shown, hidden or closed, and from that updateActivationPolicy gives them
 * menu bars, or the program quits when no tray is left to reach it by.
 */
#include "app/ui/MenuBarManager.h"

#include "app/ui/StatusIcon.h"
#include "app/ui/model/PreviewWindowSystem.h"
#include "platform/extmanager/SystemVersion.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLayout>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPalette>
#include <QPixmap>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>
#include <functional>

namespace qv::ui {

using State = extinstall::ExtensionInstallerState;

namespace {

constexpr const char* kWaitingLine = "🔌 Waiting for iPhone…";
// The object name by which attachMenuBar recognises a bar it has already added; without it each
// policy update would stack another bar on the window.
constexpr const char* kMainMenuBarName = "qv.mainMenuBar";

// Application-wide state of the activation policy and the main menu (main thread).
struct ApplicationMenus {
    MenuBarManager::ActivationPolicy policy = MenuBarManager::ActivationPolicy::accessory;
    QPointer<QMenu> quorviMenu;
    // QPointers, so a menu that is deleted reads as null here and mainMenus() leaves it out.
    QPointer<QMenu> windowMenu;
    // The status menu, carried by the menu bars while there is no tray.
    QPointer<QMenu> statusMenu;
    // Set by the manager's constructor and emptied by its destructor; callers test it and fall
    // back to QCoreApplication::quit().
    std::function<void()> quit;
    // Stays true once set, so a second manager does not install a second window watcher.
    bool watchingWindows = false;
};

// Created on first use, which spares it any dependence on the order of static initialisation.
ApplicationMenus& menus() {
    static ApplicationMenus shared;
    return shared;
}

// A preview is recognised by its object name alone, so a window that is to count here must carry
// kPreviewWindowName.
bool isVisiblePreview(const QWidget* w) {
    return w->isWindow() && w->isVisible() && w->objectName() == MenuBarManager::kPreviewWindowName;
}

QList<QWidget*> visiblePreviews() {
    QList<QWidget*> out;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (isVisiblePreview(w)) out.push_back(w);
    return out;
}

// Gives a preview window a menu bar carrying the main menus (and the status menu when the
// desktop has no tray), once.
void attachMenuBar(QWidget* window) {
    if (window->findChild<QMenuBar*>(kMainMenuBarName, Qt::FindDirectChildrenOnly)) return;
    auto* bar = new QMenuBar(window);
    bar->setObjectName(kMainMenuBarName);
    // addMenu does not take ownership: the same QMenu objects hang in the bars of all the
    // previews. The bar is filled once, so the menus must exist before this point.
    for (QMenu* m : MenuBarManager::mainMenus()) bar->addMenu(m);
    if (auto* main = qobject_cast<QMainWindow*>(window)) {
        main->setMenuBar(bar);
    } else if (window->layout()) {
        window->layout()->setMenuBar(bar);
    } else {
        bar->setGeometry(0, 0, window->width(), bar->sizeHint().height());
        // A child added to a window that is already visible stays hidden until it is shown; the
        // two branches above leave placing the bar to the layout.
        bar->show();
    }
}

// A menu text as shown: "&" would otherwise mark the next letter as a shortcut key.
QString shown(const QString& text) {
    // A phone called "R&D" becomes "R&&D", which Qt draws as "R&D"; left alone it would show as
    // "RD" with the D underlined.
    QString out = text;
    return out.replace('&', "&&");
}
QString qs(const std::string& s) { return shown(QString::fromStdString(s)); }

// Returns false on every path: it only observes, and the window still receives its event.
bool previewWindowEvent(QObject* object, QEvent* event) {
    const auto type = event->type();
    // The filter sees the events of the whole application, so the cheap test on the type comes
    // first.
    if (type != QEvent::Show && type != QEvent::Hide && type != QEvent::Close) return false;
    auto* window = qobject_cast<QWidget*>(object);
    if (!window || !window->isWindow() || window->objectName() != MenuBarManager::kPreviewWindowName) return false;
    if (type != QEvent::Close) {
        // Deferred to the next turn of the event loop, when the show or hide is complete and
        // visiblePreviews() reflects it. The false means that windows are neither raised nor
        // activated.
        QTimer::singleShot(0, qApp, [] { MenuBarManager::updateActivationPolicy(false); });
        return false;
    }
    // Without a tray the preview windows are all there is to click: closing the last one
    // quits rather than leave the program running out of reach.
    if (!menus().statusMenu) return false;
    // The filter runs before the window has handled its Close, so the window still counts as
    // visible and may yet refuse to close. Both conditions are therefore tested again later: a
    // preview still open, or a status menu deleted meanwhile, cancels the quit.
    QTimer::singleShot(0, qApp, [] {
        if (!visiblePreviews().isEmpty() || !menus().statusMenu) return;
        log::Logger("com.lantrel.QuorviMac", "app")
            .standard("QuorviMac: last window closed and no system tray — quitting");
        if (menus().quit) menus().quit();
        else QCoreApplication::quit();
    });
    return false;
}

} // namespace

// Watches events for the manager: the palette and light/dark changes (installed on the
// application for the manager's life), or Alt presses while the menu is open. The handler
// returns true for an event it consumed.
class MenuBarManager::EventWatcher final : public QObject {
public:
    using Handler = std::function<bool(QObject*, QEvent*)>;
    explicit EventWatcher(Handler handler) : handler_(std::move(handler)) { qApp->installEventFilter(this); }
    ~EventWatcher() override {
        // qApp is null once the application object is gone, and there is then no filter to remove.
        if (qApp) qApp->removeEventFilter(this);
    }
    // Returning true stops the event here, before its receiver sees it.
    bool eventFilter(QObject* object, QEvent* event) override { return handler_(object, event); }

private:
    Handler handler_;
};

std::shared_ptr<MenuBarManager> MenuBarManager::create(std::filesystem::path loginProgram, bool allowTray) {
    auto manager = std::shared_ptr<MenuBarManager>(new MenuBarManager(std::move(loginProgram), allowTray));
    return manager;
}

MenuBarManager::MenuBarManager(std::filesystem::path loginProgram, bool allowTray)
    : loginItem_("com.lantrel.QuorviMac", std::move(loginProgram)) {
    // Comes first because the tray, the connections and the no-tray branch below all use menu_ and
    // its items.
    build();
    if (allowTray && QSystemTrayIcon::isSystemTrayAvailable()) {
        tray_ = new QSystemTrayIcon();
        tray_->setToolTip("Quorvi");
        tray_->setContextMenu(menu_);
        // The tray opens its context menu by itself on a right click; this adds the plain click
        // and the double click. With menu_ as the context object the connection ends when the menu
        // is deleted.
        QObject::connect(tray_, &QSystemTrayIcon::activated, menu_, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) buttonClicked();
        });
        // The icon is set before show(), since Qt warns about a tray icon shown without an image.
        refreshIcon();
        tray_->show();
    } else {
        log_.standard("QuorviMac: no system tray on this desktop — the menu is in the preview window's menu bar");
        // A non-null statusMenu is also the mark of running without a tray: it makes the last
        // Close quit, makes Hide minimise, and adds the status menu to mainMenus().
        menus().statusMenu = menu_;
        // Beside "Quit Quorvi" in the same menu bar one window-wide Ctrl+Q is enough: two
        // would cancel each other out (an ambiguous shortcut triggers neither). This one
        // answers only while its menu is open.
        items_.quitItem->setShortcutContext(Qt::WidgetShortcut);
    }
    appearanceObserver_ = std::make_unique<EventWatcher>([this](QObject* object, QEvent* event) {
        if (object == qApp &&
            (event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::ThemeChange))
            refreshIcon();
        return false;
    });
    // Captures this in state that outlives the manager, so the destructor has to clear it.
    menus().quit = [this] { handleQuit(); };
    // Preview controllers ask for the policy when they show and hide their windows.
    PreviewWindowSystem::setActivationPolicyHandler(&MenuBarManager::updateActivationPolicy);
    if (!menus().watchingWindows) {
        menus().watchingWindows = true;
        // Preview windows shown or hidden by anyone switch the policy: one watcher for the
        // program's life.
        static auto* windows = new EventWatcher(previewWindowEvent);
        (void)windows;
    }
}

MenuBarManager::~MenuBarManager() {
    // The two filters go first, because their handlers use this object and the menu. The shared
    // quit handler and the policy handler are cut next, then the tray goes before the menu it
    // shows. Neither tray_ nor menu_ has a parent, so both are deleted by hand; deleting menu_
    // also turns menus().statusMenu null.
    optionKeyMonitor_.reset();
    appearanceObserver_.reset();
    menus().quit = nullptr;
    PreviewWindowSystem::setActivationPolicyHandler(nullptr);
    delete tray_;
    delete menu_;
}

void MenuBarManager::build() {
    menu_ = new QMenu();
    menu_->setObjectName("qv.statusMenu");
    menu_->setTitle(kStatusMenuTitle);
    menu_->setAccessibleName("Quorvi");
    // An information line: a disabled action, which shows its text but cannot be clicked.
    auto line = [this](const QString& title) {
        QAction* a = menu_->addAction(shown(title));
        a->setEnabled(false);
        return a;
    };
    auto action = [this](const QString& title, std::function<void()> handler) {
        QAction* a = menu_->addAction(shown(title));
        QObject::connect(a, &QAction::triggered, menu_, [handler = std::move(handler)] { handler(); });
        return a;
    };
    // Keeps a reference to the member, not a copy of its present value. The callback is looked up
    // at each click, so the owner may assign or replace it after construction, and an empty one
    // does nothing.
    auto call = [](std::function<void()>& callback) {
        return [&callback] {
            if (callback) callback();
        };
    };

    items_.titleItem = line("Quorvi");
    QFont bold = menu_->font();
    bold.setBold(true);
    items_.titleItem->setFont(bold);
    menu_->addSeparator();
    items_.statusLine = line(kWaitingLine);
    items_.disconnectItem = action("Disconnect", call(onDisconnect));
    items_.disconnectItem->setVisible(false);
    items_.connectItem = action("Connect", call(onConnect));
    items_.connectItem->setVisible(false);
    menu_->addSeparator();
    items_.previewItem = action("Show Preview…", call(onShowPreview));
    items_.previewItem->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_P));
    items_.flipItem = action("Flip Camera", call(onFlipCamera));
    items_.flipItem->setEnabled(false);
    // The lock's state is in its title ("AE/AF Lock ✓"): no check box beside it as well.
    items_.lockItem = action("AE/AF Lock", call(onToggleAEAFLock));
    items_.lockItem->setEnabled(false);
    items_.alwaysOnTopItem = action("Keep Preview on Top", call(onToggleAlwaysOnTop));
    // Qt flips the tick on a click before the callback runs; setAlwaysOnTop() then sets it to the
    // state that really holds.
    items_.alwaysOnTopItem->setCheckable(true);
    menu_->addSeparator();
    items_.openAtLoginItem = action("Open at Login", [this] { toggleOpenAtLogin(); });
    items_.openAtLoginItem->setCheckable(true);
    menu_->addSeparator();
    items_.extensionLine = line("Camera extension: checking…");
    items_.sinkLine = line("Virtual camera: waiting for extension…");
    items_.installItem = action("Install Camera Extension…", [this] {
        log_.standard("QuorviMac: menu → Install/Reinstall Camera Extension (state=" + extensionState_.name() + ")");
        if (onInstallExtension) onInstallExtension();
    });
    items_.moveItem = action("Move to Applications…", [this] {
        log_.standard("QuorviMac: menu → Move to Applications");
        if (onMoveToApplications) onMoveToApplications();
    });
    items_.moveItem->setVisible(false);
    // The wording is chosen once, while the menu is built: major version 14 gives the first title,
    // 15 and later the second.
    items_.settingsItem = action(extmanager::SystemVersion::majorVersion() < 15 ? "Open Privacy & Security…"
                                                                            : "Open Login Items & Extensions…",
                                 call(onOpenExtensionSettings));
    items_.settingsItem->setVisible(false);
    menu_->addSeparator();
    items_.quitItem = action("Quit", [this] { handleQuit(); });
    items_.quitItem->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));

    QObject::connect(menu_, &QMenu::aboutToShow, menu_, [this] { menuWillOpen(); });
    QObject::connect(menu_, &QMenu::aboutToHide, menu_, [this] { menuDidClose(); });
    // These two write to items created above, so they must stay at the end.
    refreshOpenAtLogin();
    refreshInstallItem(false);
}

void MenuBarManager::handleQuit() {
    // onQuit replaces the default entirely: when it is set, ending the program is left to it.
    if (onQuit) onQuit();
    else QCoreApplication::quit();
}

// The first line goes to the status line and each further line to an item of its own below it.
// With lines A, B and C, A is the status, extras is 2, and extra items 0 and 1 show lines[1] and
// lines[2]; the titles become "Disconnect All" and "Show Previews…". With no lines the waiting
// text is shown.
void MenuBarManager::update(const std::vector<std::string>& lines, bool connected,
                            const std::optional<std::string>& selectedName) {
    isConnected_ = connected;
    items_.statusLine->setText(lines.empty() ? shown(kWaitingLine) : qs(lines.front()));
    // Empty is handled apart because size() is unsigned and 0 - 1 would wrap round to a huge
    // number.
    const qsizetype extras = lines.empty() ? 0 : qsizetype(lines.size() - 1);
    // Items are rebuilt only when their number changes; otherwise the existing ones just get new
    // texts.
    if (extras != extraPhoneItems_.size()) {
        for (QAction* old : extraPhoneItems_) {
            menu_->removeAction(old);
            delete old;
        }
        extraPhoneItems_.clear();
        for (qsizetype i = 0; i < extras; ++i) {
            auto* item = new QAction(menu_);
            item->setEnabled(false);
            // Right after the status line and the extras before it.
            menu_->insertAction(items_.disconnectItem, item);
            extraPhoneItems_.push_back(item);
        }
    }
    for (qsizetype i = 0; i < extras; ++i) extraPhoneItems_[i]->setText(qs(lines[size_t(i) + 1]));

    items_.disconnectItem->setVisible(isConnected_);
    items_.disconnectItem->setText(lines.size() < 2 ? "Disconnect" : "Disconnect All");
    // The name passes through qs() because an action's text treats "&" as a shortcut mark.
    items_.flipItem->setText(selectedName ? "Flip Camera (" + qs(*selectedName) + ")" : QString("Flip Camera"));
    items_.flipItem->setEnabled(isConnected_);
    items_.lockItem->setEnabled(isConnected_);
    items_.previewItem->setText(lines.size() < 2 ? "Show Preview…" : "Show Previews…");
    refreshIcon();
}

void MenuBarManager::setExtensionState(const State& state) {
    // Stored before anything else because refreshInstallItem() reads it.
    extensionState_ = state;
    items_.extensionLine->setText(qs(state.menuText()));
    items_.settingsItem->setVisible(state.kind() == State::Kind::needsApproval);
    items_.moveItem->setVisible(state.kind() == State::Kind::needsApplications);
    // Asks for the keys held at this moment, so that a state arriving while the menu is open with
    // Alt down keeps the reinstall item in view.
    refreshInstallItem(QGuiApplication::queryKeyboardModifiers() & Qt::AltModifier);
}

// Sets the install item's title and visibility from extensionState_. Alt matters in one state,
// installed, where reinstalling is a hidden alternative; after a failure it is offered openly, and
// needsApplications hides it while setExtensionState() shows the move item instead.
void MenuBarManager::refreshInstallItem(bool optionDown) {
    QAction* item = items_.installItem;
    switch (extensionState_.kind()) {
    case State::Kind::unknown:
    case State::Kind::activating:
    case State::Kind::needsApplications:
    case State::Kind::needsReboot:
        item->setVisible(false);
        break;
    case State::Kind::needsApproval:
        item->setText("Install Camera Extension…");
        item->setVisible(true);
        break;
    case State::Kind::installed:
        item->setText("Reinstall Camera Extension…");
        item->setVisible(optionDown);
        break;
    case State::Kind::failed:
        item->setText("Reinstall Camera Extension…");
        item->setVisible(true);
        break;
    }
}

void MenuBarManager::setSinkLine(const std::string& text) { items_.sinkLine->setText(qs(text)); }

void MenuBarManager::setLockState(bool locked) {
    items_.lockItem->setText(locked ? "AE/AF Lock ✓" : "AE/AF Lock");
}

// setChecked() does not emit triggered, so reporting the state here does not call
// onToggleAlwaysOnTop back.
void MenuBarManager::setAlwaysOnTop(bool onTop) { items_.alwaysOnTopItem->setChecked(onTop); }

void MenuBarManager::setConnectOffered(bool offered) { items_.connectItem->setVisible(offered); }

void MenuBarManager::setCameraAvailable(bool available) {
    // An unchanged value returns early, which spares refreshIcon() its grab of the screen.
    if (cameraAvailable_ == available) return;
    cameraAvailable_ = available;
    refreshIcon();
}

// Handles Ctrl+P and Ctrl+Q while the menu is open. True means the key was used, and the monitor
// then swallows the event.
bool MenuBarManager::menuShortcut(QKeyEvent* key) {
    if (key->type() != QEvent::KeyPress || !(key->modifiers() & Qt::ControlModifier)) return false;
    QAction* item = nullptr;
    // The whole combination must match: Ctrl+Shift+P carries Shift in its modifiers and so differs
    // from Ctrl+P.
    for (QAction* candidate : {items_.previewItem, items_.quitItem})
        if (candidate->shortcut() == QKeySequence(key->modifiers() | Qt::Key(key->key()))) item = candidate;
    if (!item || !item->isEnabled() || !item->isVisible()) return false;
    menu_->hide();
    // After the menu has closed, as a click on the item would.
    QTimer::singleShot(0, menu_, [item] { item->trigger(); });
    return true;
}

void MenuBarManager::refreshOpenAtLogin() {
    const auto status = loginItem_.status();
    // Waiting for approval counts as not enabled: the box is unticked and the title says where to
    // allow it.
    items_.openAtLoginItem->setChecked(status == sys::LoginItem::enabled);
    items_.openAtLoginItem->setText(status == sys::LoginItem::requiresApproval ? "Open at Login (allow in Login Items…)"
                                                                               : "Open at Login");
}

void MenuBarManager::toggleOpenAtLogin() {
    // Autostart asks nobody for approval, so the approval branches of a login-item service
    // do not arise here.
    const bool wasEnabled = loginItem_.status() == sys::LoginItem::enabled;
    auto result = wasEnabled ? loginItem_.unregisterItem() : loginItem_.registerItem();
    if (!result) {
        log_.standard("QuorviMac: Open at Login toggle failed (status=" + std::to_string(int(loginItem_.status())) +
                      "): " + result.error());
    }
    log_.standard("QuorviMac: Open at Login status now " + std::to_string(int(loginItem_.status())));
    // Reads the status back, so after a failed change the tick returns to what is really in force.
    refreshOpenAtLogin();
}

void MenuBarManager::menuWillOpen() {
    // The setting can change outside the program, so it is read anew at each opening.
    refreshOpenAtLogin();
    refreshInstallItem(QGuiApplication::queryKeyboardModifiers() & Qt::AltModifier);
    if (optionKeyMonitor_) return;
    // Filters the whole application, since key events go to whichever widget has the focus. It
    // lives from this opening until menuDidClose().
    optionKeyMonitor_ = std::make_unique<EventWatcher>([this](QObject*, QEvent* event) {
        if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) return false;
        auto* key = static_cast<QKeyEvent*>(event);
        if (menuShortcut(key)) return true;
        bool down = key->modifiers() & Qt::AltModifier;
        // The event of the Alt key itself may carry the state from before it.
        const bool altKey = key->key() == Qt::Key_Alt;
        // For Alt itself the event's type decides: a press means down even if the modifiers do not
        // show Alt yet, and a release means up even if they still do.
        if (altKey) down = event->type() == QEvent::KeyPress;
        refreshInstallItem(down);
        // Alt alone would close the menu (menu-bar keyboard navigation): here it only shows
        // the alternate item.
        return altKey;
    });
}

void MenuBarManager::menuDidClose() {
    // Without the monitor Alt presses reach the other windows again, and hiding the alternate item
    // makes the next opening start from the plain menu.
    optionKeyMonitor_.reset();
    refreshInstallItem(false);
}

void MenuBarManager::buttonClicked() {
    // Below the icon (Qt moves it above when the panel is at the bottom), else at the pointer.
    const QRect icon = tray_ ? tray_->geometry() : QRect();
    // Lines up the right edges of menu and icon. QRect::right() is x + width - 1, hence the + 1:
    // an icon at x 1800, y 0, 24 by 24, ends at 1824, so a menu 200 wide opens at x 1624, y 24.
    menu_->popup(icon.isValid() ? QPoint(icon.right() + 1 - menu_->sizeHint().width(), icon.bottom() + 1)
                                : QCursor::pos());
}

std::optional<QColor> MenuBarManager::panelColor() const {
    // The panel's own colour where the icon sits (an XEmbed tray shows it around the icon);
    // a tray that gives no place (a StatusNotifierItem host draws the icon itself) tells none.
    const QRect place = tray_ ? tray_->geometry() : QRect();
    if (!place.isValid()) return std::nullopt;
    QScreen* screen = QGuiApplication::screenAt(place.center());
    if (!screen) return std::nullopt;
    // The icon's place is in desktop coordinates while the grab counts from the screen's own
    // corner: on a screen starting at x 1920, an icon at 3700 is grabbed at 1780.
    const QRect local = place.translated(-screen->geometry().topLeft());
    const QImage around = screen->grabWindow(0, local.x(), local.y(), local.width(), local.height()).toImage();
    const QColor panel = StatusIcon::panelColorAround(around);
    if (!panel.isValid()) return std::nullopt;
    return panel;
}

void MenuBarManager::refreshIcon() {
    // Without a tray there is nothing to draw, so the setters can call this unconditionally.
    if (!tray_) return;
    // A missing phone outranks the camera: when disconnected the dot is noPhone whatever
    // cameraAvailable_ says.
    const auto dot = !isConnected_ ? StatusIcon::Dot::noPhone
                     : cameraAvailable_ ? StatusIcon::Dot::streaming
                                        : StatusIcon::Dot::cameraUnavailable;
    if (auto panel = panelColor()) {
        tray_->setIcon(StatusIcon::icon(dot, StatusIcon::glyphColorFor(*panel), qApp->devicePixelRatio()));
        return;
    }
    // A panel of unknown colour: the theme's text colour, edged with its opposite.
    const QColor text = QGuiApplication::palette().color(QPalette::WindowText);
    tray_->setIcon(StatusIcon::icon(dot, text, qApp->devicePixelRatio(), StatusIcon::glyphColorFor(text)));
}

// The policy.

QList<QMenu*> MenuBarManager::mainMenus() {
    // The order here is the order in the menu bar.
    QList<QMenu*> out;
    if (menus().quorviMenu) out.push_back(menus().quorviMenu);
    if (menus().windowMenu) out.push_back(menus().windowMenu);
    if (menus().statusMenu) out.push_back(menus().statusMenu);
    return out;
}

MenuBarManager::ActivationPolicy MenuBarManager::activationPolicy() { return menus().policy; }

void MenuBarManager::installMainMenu() {
    auto& m = menus();
    // Builds the menus once; later calls return here, so updateActivationPolicy() may call it
    // every time.
    if (m.quorviMenu) return;
    m.quorviMenu = new QMenu("Quorvi");
    m.quorviMenu->setObjectName("qv.menu.quorvi");
    QObject::connect(m.quorviMenu->addAction("About Quorvi"), &QAction::triggered, [] {
        const QString version = QCoreApplication::applicationVersion();
        QMessageBox box(QMessageBox::NoIcon, "About Quorvi", version.isEmpty() ? QString("Quorvi") : "Quorvi " + version,
                        QMessageBox::Ok, QApplication::activeWindow());
        // Wide enough for the window manager to show its title whole.
        box.setStyleSheet("QLabel { min-width: 240px; }");
        box.exec();
    });
    m.quorviMenu->addSeparator();
    QAction* hide = m.quorviMenu->addAction("Hide Quorvi");
    hide->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_H));
    QObject::connect(hide, &QAction::triggered, [] {
        // Without a tray a hidden window could not be found again: minimised instead.
        for (QWidget* w : visiblePreviews()) {
            // Hiding a window also leads, through the window watcher, to a new policy update, and
            // hiding the last one makes the policy accessory again.
            if (menus().statusMenu) w->showMinimized();
            else w->hide();
        }
    });
    m.quorviMenu->addSeparator();
    QAction* quit = m.quorviMenu->addAction("Quit Quorvi");
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    QObject::connect(quit, &QAction::triggered, [] {
        if (menus().quit) menus().quit();
        else QCoreApplication::quit();
    });

    m.windowMenu = new QMenu("Window");
    m.windowMenu->setObjectName("qv.menu.window");
    QAction* close = m.windowMenu->addAction("Close Window");
    close->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));
    QObject::connect(close, &QAction::triggered, [] {
        // The active window is looked up at the click, and is null when another program has the
        // focus.
        if (QWidget* w = QApplication::activeWindow()) w->close();
    });
    QAction* minimize = m.windowMenu->addAction("Minimize");
    minimize->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_M));
    QObject::connect(minimize, &QAction::triggered, [] {
        if (QWidget* w = QApplication::activeWindow()) w->showMinimized();
    });
    m.windowMenu->addSeparator();
    QObject::connect(m.windowMenu->addAction("Bring All to Front"), &QAction::triggered, [] {
        for (QWidget* w : visiblePreviews()) w->raise();
    });
}

void MenuBarManager::updateActivationPolicy(bool activate) {
    auto previews = visiblePreviews();
    ActivationPolicy wanted = ActivationPolicy::accessory;
    if (!previews.isEmpty()) {
        // Must precede attachMenuBar(), which fills a bar once from the menus that exist then.
        installMainMenu();
        for (QWidget* w : previews) attachMenuBar(w);
        wanted = ActivationPolicy::regular;
    }
    menus().policy = wanted;
    // The regular policy implies at least one visible preview, so back() below has an element. All
    // previews are raised, but just one can take the keyboard focus.
    if (activate && wanted == ActivationPolicy::regular) {
        for (QWidget* w : previews) w->raise();
        previews.back()->activateWindow();
    }
}

} // namespace qv::ui
