/*
 * Lets a controller run without a real window. Setters keep their latest argument in public fields
 * and the queries answer from those fields, so the controller reads back what it set, and a test
 * can write a field first to stage a state. No history or call count is kept. The system hands
 * over ownership of a new view at each createWindow call and keeps no pointer to it.
 */
#pragma once

// A preview window that only records what its controller tells it, and the window system
// that builds it, for the controller's tests.

#include "app/ui/model/PreviewWindowSystem.h"
#include "app/ui/model/PreviewWindowView.h"

namespace qv::ui::test {

class RecordingView final : public PreviewWindowView {
public:
    void setTitle(const std::string&) override {}
    void present() override { shown = true; }
    void orderOut() override { shown = false; }
    bool isOnScreen() const override { return shown; }
    DisplayRect frame() const override { return frame_; }
    void setFrame(const DisplayRect& f) override { frame_ = f; }
    void centre() override {}
    void setFloating(bool) override {}
    void showControls(const PreviewControls& c) override { controls = c; }
    void showPicture(std::shared_ptr<const media::PixelBuffer> p) override { picture = std::move(p); }
    void clearPicture() override { picture.reset(); }
    bool showsPicture() const override { return picture != nullptr; }
    // Only the fact that an image arrived is kept, not the image. Nothing in this class sets the
    // flag back, clearPicture included.
    void showThumbnail(std::shared_ptr<const media::PixelBuffer>) override { miniMapImage = true; }
    OverlayRect pictureRect() const override { return picturePlace; }
    void setMiniMapCrop(const DigitalCrop& crop) override { miniMapCrop = crop; }
    bool miniMapHasImage() const override { return miniMapImage; }
    void showMiniMap() override { miniMapShown = true; }
    // The fade ends at once, so a test need not wait for an animation.
    void fadeOutMiniMap() override { miniMapShown = false; }
    void refreshCursor() override {}

    bool shown = false;
    DisplayRect frame_;
    std::shared_ptr<const media::PixelBuffer> picture;
    PreviewControls controls;
    OverlayRect picturePlace{0, 0, 960, 540};
    DigitalCrop miniMapCrop;
    bool miniMapImage = false;
    bool miniMapShown = false;
};

class RecordingSystem final : public PreviewWindowSystem {
public:
    std::unique_ptr<PreviewWindowView> createWindow(PreviewWindowController&) override {
        return std::make_unique<RecordingView>();
    }
    // With an empty list no stored frame can be restored, which keeps window placement out of
    // these tests.
    DisplayScreens screens() const override { return {}; }
    double displayScale() const override { return 1.0; }
};

} // namespace qv::ui::test
