#pragma once

#include "app/ui/model/PreviewWindowController.h"
#include "app/ui/model/PreviewWindowView.h"

#include <QRect>
#include <QWidget>

#include <memory>
#include <vector>

class QCheckBox;
class QLabel;
class QPushButton;
class QSlider;

namespace qv::ui {

class MiniMapView;
class PreviewImageView;
class PreviewOverlayView;
class SegmentedPicker;

// A phone's preview window on Qt widgets: the picture on black, the overlay that takes the
// gestures over it (down to the control bar), the crop map in its top-right corner, the
// "Reconnecting…" badge, and the translucent control bar along the bottom with its three rows (zoom, reset
// and keep-on-top; lock, lens, flip, facing and status; the format row while the phone
// offers formats). A dark window whatever the desktop's theme, object name "qv.preview".
//
// It shows what its controller decides (showControls) and hands every user action and window
// event to the controller, which it holds weakly; while it is the active window its key
// presses go to the controller's zoom keys first. Closing only hides it. Main thread.
class PreviewWindow final : public QWidget, public PreviewWindowView {
public:
    static constexpr int kMinimumWidth = 760;
    static constexpr int kMinimumHeight = 370;
    static constexpr int kRowHeight = 20;
    static constexpr int kBadgeTop = 40;
    // The crop map's place: this far below the picture area's top, in from its right edge.
    static constexpr int kMiniMapTop = 40;
    static constexpr int kMiniMapRightInset = 12;

    explicit PreviewWindow(std::weak_ptr<PreviewWindowController> controller);
    ~PreviewWindow() override;

    // PreviewWindowView
    void setTitle(const std::string& title) override;
    void present() override;
    void orderOut() override;
    bool isOnScreen() const override;
    DisplayRect frame() const override;
    void setFrame(const DisplayRect& frame) override;
    void centre() override;
    void setFloating(bool floating) override;
    void showControls(const PreviewControls& controls) override;
    void showPicture(std::shared_ptr<const media::PixelBuffer> picture) override;
    void clearPicture() override;
    bool showsPicture() const override;
    void showThumbnail(std::shared_ptr<const media::PixelBuffer> thumbnail) override;
    OverlayRect pictureRect() const override;
    void setMiniMapCrop(const DigitalCrop& crop) override;
    bool miniMapHasImage() const override;
    void showMiniMap() override;
    void fadeOutMiniMap() override;
    void refreshCursor() override;

    PreviewImageView* imageView() const { return imageView_; }
    PreviewOverlayView* overlay() const { return overlay_; }
    MiniMapView* miniMap() const { return miniMap_; }
    QWidget* controlBar() const { return bar_; }
    // The controls in the order Tab visits them (as the bar reads: row 1, row 2, row 3; each
    // picker's segments in turn). Hidden or disabled ones are passed over by Tab.
    std::vector<QWidget*> focusOrder() const;
    const std::shared_ptr<const media::PixelBuffer>& thumbnail() const { return thumbnail_; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void childEvent(QChildEvent* event) override;

private:
    template <class Action> void toController(Action action);
    void buildControls();
    void wireOverlay();
    QRectF videoRectInOverlay() const;
    void layoutContent();
    void layoutBar();
    int menuBarHeight() const;
    void applyFocusOrder();
    void setGeometryFromCode(const QRect& geometry);
    bool movedByUser() const;

    std::weak_ptr<PreviewWindowController> controller_;
    PreviewImageView* imageView_;
    PreviewOverlayView* overlay_;
    MiniMapView* miniMap_;
    QLabel* badge_;
    QWidget* bar_;
    QLabel* zoomTitle_ = nullptr;
    QSlider* zoomSlider_ = nullptr;
    QLabel* zoomLabel_ = nullptr;
    QPushButton* resetButton_ = nullptr;
    QCheckBox* mirrorCheckbox_ = nullptr;
    QCheckBox* alwaysOnTopCheckbox_ = nullptr;
    QWidget* focusRing_ = nullptr;
    QCheckBox* lockCheckbox_ = nullptr;
    SegmentedPicker* lensPicker_ = nullptr;
    QPushButton* flipButton_ = nullptr;
    QLabel* facingLabel_ = nullptr;
    QLabel* statusLabel_ = nullptr;
    QLabel* formatTitle_ = nullptr;
    SegmentedPicker* resolutionPicker_ = nullptr;
    SegmentedPicker* frameRatePicker_ = nullptr;
    int barHeight_ = PreviewControls::kBarHeight;
    bool flipFollowsLensPicker_ = false;
    QRect geometryFromCode_;
    std::shared_ptr<const media::PixelBuffer> thumbnail_;
};

} // namespace qv::ui
