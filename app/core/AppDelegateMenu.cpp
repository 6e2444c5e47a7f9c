// AppDelegate: the menu-bar menu, its actions and Move to Applications.
#include "app/core/AppDelegate.h"

#include "app/core/ApplicationMover.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/extmanager/ApplicationsFolder.h"
#include "platform/sys/ApplicationEntry.h"
#include "platform/sys/ApplicationRelauncher.h"

#include <algorithm>

namespace qv::core {

namespace {
const char* boolText(bool b) { return b ? "true" : "false"; }
} // namespace

void AppDelegate::installMenu() {
    menuBar_ = host_.makeStatusMenu();
    if (!menuBar_) return;
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    auto route = [weak](void (AppDelegate::*action)()) {
        return [weak, action] {
            if (auto self = weak.lock()) ((*self).*action)();
        };
    };
    menuBar_->onDisconnect = route(&AppDelegate::disconnectAll);
    menuBar_->onConnect = route(&AppDelegate::connectAll);
    menuBar_->onInstallExtension = [weak] {
        if (auto self = weak.lock()) self->extensionInstaller_->activate();
    };
    menuBar_->onMoveToApplications = route(&AppDelegate::moveToApplications);
    menuBar_->onOpenExtensionSettings = [] { extinstall::ExtensionInstaller::openSettings(); };
    menuBar_->onQuit = [weak] {
        if (auto self = weak.lock()) self->host_.terminate();
    };
    menuBar_->onShowPreview = route(&AppDelegate::showPreviews);
    menuBar_->onFlipCamera = route(&AppDelegate::flipCamera);
    menuBar_->onToggleAEAFLock = route(&AppDelegate::toggleAEAFLock);
    menuBar_->onToggleAlwaysOnTop = route(&AppDelegate::toggleAlwaysOnTop);

    menuBar_->setAlwaysOnTop(ui::PreviewWindowController::storedAlwaysOnTop());
    preview_->onAlwaysOnTopChanged = [weak](bool value) {
        if (auto self = weak.lock()) self->applyAlwaysOnTop(value);
    };
}

void AppDelegate::updateMenu(const std::vector<std::shared_ptr<PhoneSession>>& ordered) {
    if (!menuBar_) return;
    std::vector<std::string> lines;
    bool connected = false;
    for (const auto& session : ordered) {
        lines.push_back(session->statusLine());
        connected = connected || session->isConnected();
    }
    auto current = currentSession();
    std::optional<std::string> selectedName;
    if (ordered.size() > 1 && current) selectedName = current->name();
    menuBar_->update(lines, connected, selectedName);
    if (current) menuBar_->setLockState(current->aeafLocked());
    menuBar_->setConnectOffered(std::any_of(ordered.begin(), ordered.end(), [](const auto& session) {
        return session->disconnectedByUser() && !session->isConnected();
    }));
}

void AppDelegate::showPreviews() {
    auto ordered = sessionsInOrder();
    if (ordered.empty()) {
        preview_->show();
        return;
    }
    preview_->hideWindow();
    host_.updateActivationPolicy(false);
    // A phone the user disconnected comes back when asked to be seen.
    for (const auto& session : ordered) session->connectAgain();
    // Each show brings its window to the front as key, makes the application a regular
    // one, asks a connected phone for its status and updates the controls.
    for (size_t i = 0; i < ordered.size(); ++i) {
        auto& preview = ordered[i]->preview();
        preview.cascadeIndex = static_cast<int>(i);
        preview.show();
    }
}

// Does nothing without a phone. Whether the command could be sent is only logged.
void AppDelegate::flipCamera() {
    auto session = currentSession();
    if (!session) return;
    bool ok = session->sendCommand(ui::CameraCommand::flipCamera());
    log_.standard("QuorviMac: menu Flip Camera [" + session->name() + "] → sendCommand ok=" + boolText(ok));
}

void AppDelegate::toggleAEAFLock() {
    auto session = currentSession();
    if (!session) return;
    // Derived from the session's own flag rather than from the menu item, so the toggle is right
    // for whichever phone is current.
    const bool locked = !session->aeafLocked();
    session->setAEAFLocked(locked);
    if (menuBar_) menuBar_->setLockState(locked);
    bool ok = session->sendCommand(ui::CameraCommand::setAEAFLock(locked));
    log_.standard("QuorviMac: menu AE/AF Lock [" + session->name() + "] locked=" + boolText(locked) +
                  " ok=" + boolText(ok));
}

void AppDelegate::toggleAlwaysOnTop() { applyAlwaysOnTop(!ui::PreviewWindowController::storedAlwaysOnTop()); }

void AppDelegate::applyAlwaysOnTop(bool onTop) {
    // Each preview stores the key, floats its window and tells its callback, which leads
    // back here: the first call does it for all.
    if (applyingAlwaysOnTop_) return;
    applyingAlwaysOnTop_ = true;
    preview_->setAlwaysOnTop(onTop);
    for (const auto& session : sessionsInOrder()) session->preview().setAlwaysOnTop(onTop);
    applyingAlwaysOnTop_ = false;
    if (menuBar_) menuBar_->setAlwaysOnTop(onTop);
}

void AppDelegate::disconnectAll() {
    for (const auto& [id, session] : sessions_) session->disconnectByUser();
}

void AppDelegate::connectAll() {
    for (const auto& session : sessionsInOrder()) session->connectAgain();
}

void AppDelegate::showTraylessPreview() {
    if (!menuBar_ || menuBar_->inSystemTray()) return;
    auto ordered = sessionsInOrder();
    if (ordered.empty()) {
        // The last phone went: the unbound window keeps the menu in reach.
        if (!preview_->isWindowVisible()) preview_->show();
        return;
    }
    auto& first = ordered.front()->preview();
    if (first.isWindowVisible()) return;
    // Where the unbound window was, the phone's opens (both read the same stored frame).
    preview_->hideWindow();
    first.cascadeIndex = 0;
    first.show();
}

void AppDelegate::moveToApplications() {
    const std::filesystem::path source = host_.bundlePath();
    const std::filesystem::path destination = ApplicationMover::destination();
    auto outcome = ApplicationMover::copy(source, destination, log_);
    switch (outcome.kind) {
    case ApplicationMover::Outcome::Kind::alreadyThere:
        log_.standard("QuorviMac: already running from " + destination.parent_path().string());
        extensionInstaller_->activate();
        return;
    case ApplicationMover::Outcome::Kind::failed:
        host_.showAlert(ApplicationHost::AlertStyle::warning, "Couldn’t move Quorvi",
                        "Please drag Quorvi.app into the Applications folder, then open it from there.\n\n" +
                            outcome.reason);
        return;
    case ApplicationMover::Outcome::Kind::copied:
        break;
    }
    // In the desktop's menu from now on, as the installer puts it there.
    if (auto folder = sys::ApplicationEntry::userFolder(); !folder) {
        log_.standard("QuorviMac: no menu entry for " + destination.string() + " (" + folder.error() + ")");
    } else if (auto entry = ApplicationMover::registerEntry(destination, *folder); !entry) {
        log_.standard("QuorviMac: no menu entry for " + destination.string() + " (" + entry.error() + ")");
    }
    // The copy is started once this process has gone, so that it is not taken for a second
    // instance of the running one.
    auto opened = sys::ApplicationRelauncher::scheduleOpen(destination, kRelaunchDelay);
    if (!opened) {
        log_.standard("QuorviMac: could not open " + destination.string() + " (" + opened.error() + ")");
        host_.showAlert(ApplicationHost::AlertStyle::informational, "Quorvi was copied to Applications",
                        "Open Quorvi from the Applications folder to finish setting up the camera extension.");
    }
    host_.terminate();
}

} // namespace qv::core
