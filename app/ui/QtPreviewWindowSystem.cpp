/*
 * Creates preview windows and reports screen data, with a scale of 1.0 when there is no primary
 * screen.
 */
#include "app/ui/QtPreviewWindowSystem.h"

#include "app/ui/PreviewWindow.h"
#include "app/ui/ScreenCoordinates.h"

#include <QGuiApplication>
#include <QScreen>

namespace qv::ui {

std::unique_ptr<PreviewWindowView> QtPreviewWindowSystem::createWindow(PreviewWindowController& controller) {
    // weak_from_this is empty unless a shared_ptr already owns the controller.
    return std::make_unique<PreviewWindow>(controller.weak_from_this());
}

DisplayScreens QtPreviewWindowSystem::screens() const { return ScreenCoordinates::screens(); }

double QtPreviewWindowSystem::displayScale() const {
    const QScreen* primary = QGuiApplication::primaryScreen();
    return primary ? primary->devicePixelRatio() : 1.0;
}

} // namespace qv::ui
