#pragma once

#include "app/ui/model/DigitalCrop.h"
#include "app/ui/model/PreviewGestures.h"

#include <QPointF>
#include <QRectF>
#include <QWidget>

#include <functional>
#include <optional>

namespace qv::ui {

// A transparent layer over the preview's picture that turns mouse, wheel and trackpad input
// into the gestures the controller handles: a press that moves less than kDragThreshold
// points before its release is a click (with its click count: a second press soon after the
// first at the same place counts 2, a third 3); one that moves further pans while canPan
// answers true (closed-hand cursor during the pan, open hand over the picture while a pan is
// possible), else it is nothing; wheel events carry their deltas, scroll phase and direction
// flag; a pinch magnifies. A click shows a focus ring where it landed. Everything is ignored
// while input is disabled; disabling it during a pan ends the pan.
//
// Points are the overlay's (y downwards); callbacks left unset make their events no-ops.
// Main thread.
class PreviewOverlayView final : public QWidget {
public:
    static constexpr double kDragThreshold = 4;
    static constexpr int kRingSide = 54;
    static constexpr int kDoubleClickRingSide = 64;
    static constexpr int kRingFadeMs = 450;
    static constexpr int kDoubleClickRingFadeMs = 900;

    explicit PreviewOverlayView(QWidget* parent = nullptr);
    ~PreviewOverlayView() override;

    // A click: the point normalised within the picture (0 to 1, y downwards), the click count.
    std::function<void(NormalPoint, int clickCount)> onClick;
    // A pan: the movement in points since the last call (zero for began and ended).
    std::function<void(double dx, double dy, PanPhase)> onPan;
    // A pinch: 1 + the gesture's magnification, always positive.
    std::function<void(double factor)> onMagnify;
    // A scroll, with the point under the cursor normalised within the picture (not clamped)
    // when the cursor is over it.
    std::function<void(const ScrollInput&, std::optional<NormalPoint>)> onScroll;
    // Where the picture is drawn in the overlay; the overlay's bounds when unset.
    std::function<QRectF()> videoRect;
    // Whether a drag would pan now.
    std::function<bool()> canPan;

    void setInputEnabled(bool enabled);
    bool isPanning() const { return dragging_; }
    // Sets the cursor for where the mouse is now (open hand over the picture when a drag
    // would pan).
    void refreshCursor();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    bool event(QEvent* event) override;

private:
    QRectF pictureRect() const;
    bool panPossible() const { return canPan && canPan(); }
    void press(QMouseEvent* event, bool doubleClick);
    void endPan();
    void popCursor();
    void updateCursorAt(const QPointF& point);
    void showFocusRing(const QPointF& centre, bool doubleClick);

    bool inputEnabled_ = true;
    std::optional<QPointF> downPoint_;
    QPointF lastPoint_;
    bool dragging_ = false;
    bool movedTooFar_ = false;
    bool cursorPushed_ = false;
    // Counting clicks: the last press's count, time (event timestamp, ms) and place.
    int clickCount_ = 0;
    qint64 lastPressTime_ = -1;
    QPointF lastPressPoint_;
};

} // namespace qv::ui
