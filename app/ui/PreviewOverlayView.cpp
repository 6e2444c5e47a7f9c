/*
 * Follows each left-button press until it proves to be a click, a pan or nothing, and passes wheel
 * and pinch input on through callbacks. press() records the starting point, moves beyond the
 * threshold start a pan or rule out a click, and the release reports what is left and clears the
 * press. The click count, time and place outlive the release so that the next press can be
 * compared with them. The closed-hand cursor is an application-wide override, so each one pushed
 * has to be popped once, whichever way the pan ends.
 */
#include "app/ui/PreviewOverlayView.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QStyleHints>
#include <QVariantAnimation>
#include <QWheelEvent>

#include <cmath>

namespace qv::ui {

namespace {

// The yellow square that marks a click, fading out, then gone.
class FocusRing final : public QWidget {
public:
    // The parent owns the ring, which starts its own fade and deletes itself afterwards, so
    // callers keep no pointer to it.
    FocusRing(QWidget* parent, const QPointF& centre, bool doubleClick)
        : QWidget(parent), borderWidth_(doubleClick ? 2.5 : 1.5) {
        setObjectName(QStringLiteral("focusRing"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        const int side = doubleClick ? PreviewOverlayView::kDoubleClickRingSide : PreviewOverlayView::kRingSide;
        setGeometry(int(std::lround(centre.x() - side / 2.0)), int(std::lround(centre.y() - side / 2.0)), side, side);
        auto* fade = new QVariantAnimation(this);
        fade->setStartValue(1.0);
        fade->setEndValue(0.0);
        fade->setDuration(doubleClick ? PreviewOverlayView::kDoubleClickRingFadeMs : PreviewOverlayView::kRingFadeMs);
        fade->setEasingCurve(QEasingCurve::InQuad);
        QObject::connect(fade, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
            opacity_ = v.toDouble();
            update();
        });
        // Deferred because the signal comes from a child animation, which an immediate delete
        // would destroy while it is still emitting.
        QObject::connect(fade, &QVariantAnimation::finished, this, [this] { deleteLater(); });
        show();
        raise();
        fade->start();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setOpacity(opacity_);
        painter.setPen(QPen(QColor(255, 214, 10), borderWidth_));
        painter.setBrush(Qt::NoBrush);
        // The pen straddles its path, so half its width is taken off each side to keep the stroke
        // inside the widget.
        const double inset = borderWidth_ / 2;
        painter.drawRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), 4, 4);
    }

private:
    double borderWidth_;
    double opacity_ = 1.0;
};

ScrollPhase phaseOf(Qt::ScrollPhase phase) {
    switch (phase) {
    case Qt::ScrollBegin: return ScrollPhase::began;
    case Qt::ScrollUpdate: return ScrollPhase::changed;
    case Qt::ScrollEnd: return ScrollPhase::ended;
    case Qt::ScrollMomentum: return ScrollPhase::momentum;
    case Qt::NoScrollPhase: break;
    }
    return ScrollPhase::none;
}

} // namespace

PreviewOverlayView::PreviewOverlayView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("overlay"));
    // Without tracking, moves arrive only while a button is held, and the open hand could not
    // follow a hovering mouse.
    setMouseTracking(true);
    setFocusPolicy(Qt::ClickFocus);
    setAttribute(Qt::WA_AcceptTouchEvents, false);
}

// Destruction during a pan would otherwise leave the closed hand over the whole application.
PreviewOverlayView::~PreviewOverlayView() { popCursor(); }

QRectF PreviewOverlayView::pictureRect() const { return videoRect ? videoRect() : QRectF(rect()); }

void PreviewOverlayView::setInputEnabled(bool enabled) {
    if (enabled == inputEnabled_) return;
    inputEnabled_ = enabled;
    if (!enabled) {
        // A pan cut short still ends, so the controller does not wait for a release forever.
        if (dragging_) endPan();
        downPoint_.reset();
        movedTooFar_ = false;
    }
    refreshCursor();
}

void PreviewOverlayView::press(QMouseEvent* event, bool doubleClick) {
    const QPointF at = event->position();
    const qint64 time = qint64(event->timestamp());
    const int interval = QGuiApplication::styleHints()->mouseDoubleClickInterval();
    // Each press is compared with the one before it, not with the first of the series. With an
    // interval of 400 ms, presses at 0, 300 and 600 ms in one place count 1, 2, 3; one at 1100 ms
    // starts again at 1.
    const bool follows = lastPressTime_ >= 0 && time - lastPressTime_ <= interval &&
                         QLineF(at, lastPressPoint_).length() < kDragThreshold;
    clickCount_ = follows ? clickCount_ + 1 : 1;
    // Qt's own double click counts as at least 2, even where the time and distance test above says
    // otherwise.
    if (doubleClick) clickCount_ = std::max(clickCount_, 2);
    lastPressTime_ = time;
    lastPressPoint_ = at;
    setFocus(Qt::MouseFocusReason);
    downPoint_ = at;
    lastPoint_ = at;
    dragging_ = false;
    movedTooFar_ = false;
}

void PreviewOverlayView::mousePressEvent(QMouseEvent* event) {
    if (!inputEnabled_ || event->button() != Qt::LeftButton) return;
    press(event, false);
}

void PreviewOverlayView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (!inputEnabled_ || event->button() != Qt::LeftButton) return;
    // The toolkit's double click stands for the second press; after a press of its own at
    // the same instant it only confirms the count.
    if (downPoint_ && qint64(event->timestamp()) == lastPressTime_) {
        clickCount_ = std::max(clickCount_, 2);
        return;
    }
    press(event, true);
}

void PreviewOverlayView::mouseMoveEvent(QMouseEvent* event) {
    if (!inputEnabled_) return;
    const QPointF at = event->position();
    if (!downPoint_ || !(event->buttons() & Qt::LeftButton)) {
        updateCursorAt(at);
        return;
    }
    if (!dragging_) {
        if (QLineF(*downPoint_, at).length() < kDragThreshold) return;
        // Stays set until the release, so coming back to the starting point cannot make this a
        // click again. A later move can still start the pan if canPan begins to answer true.
        movedTooFar_ = true;
        if (!panPossible()) return; // no longer a click, and not a pan either
        dragging_ = true;
        QGuiApplication::setOverrideCursor(Qt::ClosedHandCursor);
        cursorPushed_ = true;
        if (onPan) onPan(0, 0, PanPhase::began);
        // Measuring from the press point keeps the travel made below the threshold: a press at x
        // 10 whose first far move is to x 16 reports began with 0, then changed with 6.
        lastPoint_ = *downPoint_;
    }
    const QPointF delta = at - lastPoint_;
    lastPoint_ = at;
    if (onPan) onPan(delta.x(), delta.y(), PanPhase::changed);
}

void PreviewOverlayView::mouseReleaseEvent(QMouseEvent* event) {
    if (!inputEnabled_ || event->button() != Qt::LeftButton) return;
    if (dragging_) {
        endPan();
    } else if (downPoint_ && !movedTooFar_) {
        const QRectF picture = pictureRect();
        // Copied because onClick may disable input, which resets downPoint_, while the ring still
        // needs the place.
        const QPointF down = *downPoint_;
        if (picture.width() > 0 && picture.height() > 0 && picture.contains(down)) {
            // The press point counts, not the release point. With the picture at left 100 and 800
            // wide, a press at x 300 gives 0.25.
            const NormalPoint point{std::clamp((down.x() - picture.left()) / picture.width(), 0.0, 1.0),
                                    std::clamp((down.y() - picture.top()) / picture.height(), 0.0, 1.0)};
            const int count = clickCount_;
            if (onClick) onClick(point, count);
            showFocusRing(down, count >= 2);
        }
    }
    downPoint_.reset();
    dragging_ = false;
    movedTooFar_ = false;
    refreshCursor();
}

// State is cleared before the callback, so a handler that disables input in response does not end
// the same pan twice.
void PreviewOverlayView::endPan() {
    popCursor();
    dragging_ = false;
    if (onPan) onPan(0, 0, PanPhase::ended);
}

void PreviewOverlayView::popCursor() {
    // The flag pairs each push with one restore; an unpaired restore could remove an override set
    // elsewhere in the application.
    if (!cursorPushed_) return;
    cursorPushed_ = false;
    QGuiApplication::restoreOverrideCursor();
}

void PreviewOverlayView::wheelEvent(QWheelEvent* event) {
    if (!inputEnabled_) return;
    event->accept();
    ScrollInput input;
    input.phase = phaseOf(event->phase());
    // A trackpad gesture's events are precise even when one carries no movement (its end).
    if (!event->pixelDelta().isNull() || input.phase != ScrollPhase::none) {
        input.precise = true;
        input.deltaX = event->pixelDelta().x();
        input.deltaY = event->pixelDelta().y();
    } else {
        // Eighths of a degree; one notch of a common wheel is 15 degrees.
        input.deltaX = event->angleDelta().x() / 120.0;
        input.deltaY = event->angleDelta().y() / 120.0;
    }
    input.inverted = event->inverted();
    // Stays empty when the cursor is off the picture or the picture has no area, which also avoids
    // dividing by zero.
    std::optional<NormalPoint> point;
    const QRectF picture = pictureRect();
    const QPointF at = event->position();
    if (picture.width() > 0 && picture.height() > 0 && picture.contains(at))
        point = NormalPoint{(at.x() - picture.left()) / picture.width(), (at.y() - picture.top()) / picture.height()};
    if (onScroll) onScroll(input, point);
}

bool PreviewOverlayView::event(QEvent* event) {
    if (event->type() == QEvent::NativeGesture) {
        auto* gesture = static_cast<QNativeGestureEvent*>(event);
        if (inputEnabled_ && gesture->gestureType() == Qt::ZoomNativeGesture) {
            // A gesture value of 0.1 gives a factor of 1.1; values of -1 or less would give zero
            // or a negative factor and are dropped.
            const double factor = 1 + gesture->value();
            if (factor > 0 && onMagnify) onMagnify(factor);
            refreshCursor();
        }
        // Native gestures of every kind stop here, including those ignored because input is
        // disabled.
        event->accept();
        return true;
    }
    return QWidget::event(event);
}

void PreviewOverlayView::refreshCursor() { updateCursorAt(mapFromGlobal(QCursor::pos().toPointF())); }

void PreviewOverlayView::updateCursorAt(const QPointF& point) {
    // Sets only the widget's own cursor; during a pan the application override still shows over
    // it.
    if (inputEnabled_ && panPossible() && pictureRect().contains(point)) setCursor(Qt::OpenHandCursor);
    else unsetCursor();
}

void PreviewOverlayView::showFocusRing(const QPointF& centre, bool doubleClick) {
    new FocusRing(this, centre, doubleClick);
}

} // namespace qv::ui
