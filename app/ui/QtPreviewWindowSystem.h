#pragma once

#include "app/ui/model/PreviewWindowSystem.h"

namespace qv::ui {

// Preview windows on Qt widgets (PreviewWindow) and the screens QGuiApplication knows.
// Install it once the QApplication exists. Main thread.
class QtPreviewWindowSystem final : public PreviewWindowSystem {
public:
    std::unique_ptr<PreviewWindowView> createWindow(PreviewWindowController& controller) override;
    DisplayScreens screens() const override;
    double displayScale() const override;
};

} // namespace qv::ui
