/*
 * Puts the preview window together from sibling widgets (picture, gesture overlay, crop map, badge
 * and control bar), placed by hand in layoutContent and layoutBar instead of by Qt layouts.
 * Control signals, overlay callbacks, zoom keys and window events flow out to the controller,
 * which is held weakly, so they do nothing once it is gone. State flows back in through
 * showControls, showPicture and the smaller setters, and showControls ends with a new layout
 * because texts and visibility change the sizes. The last geometry set by code is remembered, and
 * a visible window that differs from it is taken as moved or resized by the user.
 */
#include "app/ui/PreviewWindow.h"

#include "app/ui/MiniMapView.h"
#include "app/ui/PreviewImageView.h"
#include "app/ui/PreviewOverlayView.h"
#include "app/ui/ScreenCoordinates.h"
#include "app/ui/SegmentedPicker.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPalette>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <QTextEdit>
#include <QWindow>

#include <algorithm>
#include <cmath>

namespace qv::ui {

namespace {

// The slider works in thousandths of a zoom step.
constexpr double kSliderScale = 1000.0;

// The translucent dark background of the control bar (a HUD panel over the picture).
class ControlBar final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    // Alpha 214 of 255 leaves the bar about 84 percent opaque; the picture view runs on beneath it
    // and shines through. The faint line marks the bar's top edge.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), QColor(28, 28, 30, 214));
        painter.setPen(QColor(255, 255, 255, 30));
        painter.drawLine(0, 0, width(), 0);
    }
};

QPalette darkPalette() {
    QPalette p;
    const QColor text(242, 242, 247);
    const QColor dimmed(142, 142, 147);
    p.setColor(QPalette::Window, QColor(0, 0, 0));
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, QColor(44, 44, 46));
    p.setColor(QPalette::AlternateBase, QColor(58, 58, 60));
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, QColor(58, 58, 60));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::Highlight, QColor(10, 132, 255));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::ToolTipBase, QColor(44, 44, 46));
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, dimmed);
    // setColor without a group writes the active, inactive and disabled colours alike, so the
    // paler disabled text has to be set after the calls above or they would overwrite it.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, QColor(242, 242, 247, 90));
    return p;
}

// Buttons, segments and labels (checkboxes keep the style's own drawing with the dark
// palette: a style sheet over them would replace the palette with the application's).
const char* kStyleSheet = R"(
QLabel { color: #f2f2f7; background: transparent; }
QLabel#statusLabel { color: #a1a1a6; }
QLabel#reconnectingBadge { background: rgba(0, 0, 0, 153); color: white; border-radius: 8px; }
QPushButton { color: #f2f2f7; background: rgba(255, 255, 255, 28); border: 1px solid rgba(255, 255, 255, 46);
              border-radius: 5px; padding: 0px 10px; }
QPushButton:hover { background: rgba(255, 255, 255, 40); }
QPushButton:pressed { background: rgba(255, 255, 255, 64); }
QPushButton:disabled { color: rgba(242, 242, 247, 90); border-color: rgba(255, 255, 255, 20); }
QPushButton#segment { border-radius: 0px; padding: 0px 9px; border-left-width: 0px; }
QPushButton#segment[segment="first"] { border-left-width: 1px; border-top-left-radius: 5px; border-bottom-left-radius: 5px; }
QPushButton#segment[segment="last"] { border-top-right-radius: 5px; border-bottom-right-radius: 5px; }
QPushButton#segment[segment="only"] { border-left-width: 1px; border-radius: 5px; }
QPushButton#segment:checked { background: #0a84ff; border-color: #0a84ff; color: white; }
QPushButton#segment:checked:disabled { background: rgba(10, 132, 255, 90); color: rgba(255, 255, 255, 140); }
QPushButton:focus { border: 2px solid #64b4ff; }
QPushButton#segment:focus { border: 2px solid #64b4ff; }
)";

// The ring a focused slider or checkbox shows (the style's own focus mark is faint on the
// dark bar).
class FocusRing final : public QWidget {
public:
    // The ring lies on top of the control it marks, so it has to let the mouse through and refuse
    // focus; otherwise it would block the slider or checkbox below.
    explicit FocusRing(QWidget* parent) : QWidget(parent) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
        hide();
    }
    // Moves the ring around `target`, or hides it for null. The target must be a sibling, because
    // its geometry() is in its parent's coordinates and is used here unconverted.
    void follow(QWidget* target) {
        if (!target || target->parentWidget() != parentWidget()) {
            hide();
            return;
        }
        // Three pixels wider on the left and right and two taller above and below: a 100×20
        // control at (50, 14) gets a 106×24 ring at (47, 12).
        setGeometry(target->geometry().adjusted(-3, -2, 3, 2));
        show();
        raise();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(QColor(100, 180, 255), 2));
        painter.setBrush(Qt::NoBrush);
        // A 2-pixel pen is centred on its path, so the path is inset by 1; on the widget's very
        // edge the outer half of the stroke would be clipped.
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 4, 4);
    }
};

} // namespace

// The member initialisers make the children in the order of the list, but the stacking is settled
// later by the raise() calls in layoutContent.
PreviewWindow::PreviewWindow(std::weak_ptr<PreviewWindowController> controller)
    : QWidget(nullptr, Qt::Window), controller_(std::move(controller)), imageView_(new PreviewImageView(this)),
      overlay_(new PreviewOverlayView(this)), miniMap_(new MiniMapView(this)), badge_(new QLabel(QStringLiteral("Reconnecting…"), this)), bar_(new ControlBar(this)) {
    setObjectName(QStringLiteral("qv.preview"));
    // Closing must only hide the window: the same object is shown again by present().
    setAttribute(Qt::WA_DeleteOnClose, false);
    setPalette(darkPalette());
    setAutoFillBackground(true);
    setMinimumSize(kMinimumWidth, kMinimumHeight);
    // The window is not visible yet, so Qt holds the resize event back until it is shown. By then
    // the controls that layoutContent measures exist.
    resize(960, 640);

    imageView_->setObjectName(QStringLiteral("imageView"));
    overlay_->setAccessibleName(QStringLiteral("Picture"));
    overlay_->setAccessibleDescription(
        QStringLiteral("Click to set the focus point, double-click to lock focus and exposure, scroll or pinch "
                       "to zoom, drag to pan when zoomed in"));
    // The size arrives in device pixels, not widget units: an 800×500 view on a screen with scale
    // 2 reports 1600×1000.
    imageView_->onDisplaySizeChanged = [this](int w, int h) {
        toController([w, h](PreviewWindowController& c) { c.setDisplayPixelSize(w, h); });
    };

    // The style sheet finds the badge by this object name (QLabel#reconnectingBadge); under
    // another name it would lose its dark rounded background.
    badge_->setObjectName(QStringLiteral("reconnectingBadge"));
    QFont badgeFont = font();
    badgeFont.setPixelSize(15);
    badgeFont.setWeight(QFont::DemiBold);
    badge_->setFont(badgeFont);
    badge_->setAlignment(Qt::AlignCenter);
    badge_->setStyleSheet(QString::fromUtf8(kStyleSheet));
    badge_->hide();

    bar_->setObjectName(QStringLiteral("controlBar"));
    // The style draws checkbox frames from the window colour: a grey one shows on the dark bar.
    QPalette barPalette = palette();
    barPalette.setColor(QPalette::Window, QColor(120, 120, 128));
    barPalette.setColor(QPalette::Base, QColor(36, 36, 38));
    // Set on the bar so that the child controls inherit it; the window itself keeps its black
    // background.
    bar_->setPalette(barPalette);
    // The controls have to be built before layoutContent, which asks them for their size hints.
    buildControls();
    wireOverlay();
    layoutContent();
    // A window that opens has the picture focused, not a control: no focus ring until Tab
    // moves into the bar (its first stop is the zoom slider).
    overlay_->setFocus(Qt::OtherFocusReason);
    // The zoom keys: every key press for this window passes by the controller first.
    qApp->installEventFilter(this);
}

// Key presses must stop coming to eventFilter before the members it reads are destroyed. The
// application object has to outlive the window for this call.
PreviewWindow::~PreviewWindow() { qApp->removeEventFilter(this); }

// Runs `action` on the controller at once, or skips it when the controller is gone. The locked
// pointer keeps the controller alive until the action returns, even if the action drops its last
// other owner. As nothing is queued, callers may capture locals by reference.
template <class Action> void PreviewWindow::toController(Action action) {
    if (auto controller = controller_.lock()) action(*controller);
}

// Makes the bar's controls and connects them. Positions are left to layoutBar and the real values
// to showControls; until that is called the controls show the placeholder texts given here.
void PreviewWindow::buildControls() {
    QFont small = font();
    small.setPixelSize(11);
    QFont smallMedium = small;
    smallMedium.setWeight(QFont::Medium);

    auto label = [&](const char* name, const QString& text, const QFont& f) {
        auto* l = new QLabel(text, bar_);
        l->setObjectName(QString::fromLatin1(name));
        l->setFont(f);
        l->setAlignment(Qt::AlignVCenter | Qt::AlignLeft);
        l->setTextInteractionFlags(Qt::NoTextInteraction);
        // Set on the single label, not on bar_, from where the sheet would cascade into the
        // checkboxes.
        l->setStyleSheet(QString::fromUtf8(kStyleSheet));
        return l;
    };
    auto button = [&](const char* name, const QString& text) {
        auto* b = new QPushButton(text, bar_);
        b->setObjectName(QString::fromLatin1(name));
        b->setFont(small);
        b->setFocusPolicy(Qt::StrongFocus);
        b->setAccessibleName(text);
        b->setStyleSheet(QString::fromUtf8(kStyleSheet));
        return b;
    };
    auto checkbox = [&](const char* name, const QString& text) {
        auto* c = new QCheckBox(text, bar_);
        c->setObjectName(QString::fromLatin1(name));
        c->setFont(small);
        c->setFocusPolicy(Qt::StrongFocus);
        c->setAccessibleName(text);
        return c;
    };
    auto picker = [&](const char* name, const QString& accessible, const QString& tip) {
        auto* p = new SegmentedPicker(bar_);
        p->setObjectName(QString::fromLatin1(name));
        p->setAccessibleName(accessible);
        p->setAccessibleDescription(tip);
        p->setFont(small);
        p->setToolTip(tip);
        p->setStyleSheet(QString::fromUtf8(kStyleSheet));
        // Hidden until showControls delivers a model that is marked visible.
        p->hide();
        return p;
    };

    zoomTitle_ = label("zoomTitle", QStringLiteral("Zoom"), smallMedium);
    zoomSlider_ = new QSlider(Qt::Horizontal, bar_);
    zoomSlider_->setObjectName(QStringLiteral("zoomSlider"));
    // Minimum and maximum are both 1.0×, so the slider cannot move until showControls sets the
    // real range.
    zoomSlider_->setRange(int(kSliderScale), int(kSliderScale));
    zoomSlider_->setValue(int(kSliderScale));
    // With tracking on, valueChanged fires during a drag and the zoom follows the handle; without
    // it the value would change only on release.
    zoomSlider_->setTracking(true);
    zoomSlider_->setFocusPolicy(Qt::StrongFocus);
    zoomSlider_->setToolTip(QStringLiteral("Digital zoom 1–4×. Drag the video to pan when zoomed in."));
    zoomSlider_->setAccessibleName(QStringLiteral("Zoom"));
    zoomSlider_->setAccessibleDescription(zoomSlider_->toolTip());
    // An arrow key moves the zoom by 0.1 (100 units), a page step by 0.5 (500 units).
    zoomSlider_->setSingleStep(int(kSliderScale / 10));
    zoomSlider_->setPageStep(int(kSliderScale / 2));
    zoomLabel_ = label("zoomLabel", QStringLiteral("1.0×"), small);
    resetButton_ = button("resetButton", QStringLiteral("Reset Zoom"));
    mirrorCheckbox_ = checkbox("mirrorCheckbox", QStringLiteral("Mirror Preview"));
    mirrorCheckbox_->setToolTip(QStringLiteral("Show the preview mirrored (the camera's picture stays as it is)"));
    alwaysOnTopCheckbox_ = checkbox("alwaysOnTopCheckbox", QStringLiteral("Keep on Top"));
    lockCheckbox_ = checkbox("lockCheckbox", QStringLiteral("AE/AF Lock"));
    lensPicker_ = picker("lensPicker", QStringLiteral("Lens"), QStringLiteral("Choose the phone's lens"));
    flipButton_ = button("flipButton", QStringLiteral("Flip Camera"));
    facingLabel_ = label("facingLabel", QStringLiteral("Facing: —"), small);
    statusLabel_ = label("statusLabel", QStringLiteral("Waiting…"), small);
    focusRing_ = new FocusRing(bar_);
    // The signal covers the whole application: `now` may be null or belong to another window.
    // Neither matches one of the four controls, so the ring is hidden. Buttons and segments are
    // left out because the style sheet draws their focus border.
    QObject::connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        auto* ring = static_cast<FocusRing*>(focusRing_);
        const bool ringed = now == zoomSlider_ || now == lockCheckbox_ || now == alwaysOnTopCheckbox_ ||
                            now == mirrorCheckbox_;
        ring->follow(ringed ? now : nullptr);
    });
    formatTitle_ = label("formatTitle", QStringLiteral("Format"), smallMedium);
    formatTitle_->hide();
    resolutionPicker_ = picker("resolutionPicker", QStringLiteral("Resolution"), QStringLiteral("Capture resolution (options for the current lens)"));
    frameRatePicker_ = picker("frameRatePicker", QStringLiteral("Frame rate"), QStringLiteral("Frame rate (4K50/60 use HEVC)"));

    // Fires for drags and key steps, and also when showControls changes the value through setRange
    // or setValue, so zoomChanged can be entered while showControls is still running. A value of
    // 2500 is sent as 2.5.
    QObject::connect(zoomSlider_, &QSlider::valueChanged, this, [this](int value) {
        toController([value](PreviewWindowController& c) { c.zoomChanged(value / kSliderScale, false); });
    });
    // Letting go of the handle sends the value once more, this time with true. Key steps do not
    // press the handle, so they send just the call with false above.
    QObject::connect(zoomSlider_, &QSlider::sliderReleased, this, [this] {
        const double value = zoomSlider_->value() / kSliderScale;
        toController([&](PreviewWindowController& c) { c.zoomChanged(value, true); });
    });
    QObject::connect(resetButton_, &QPushButton::clicked, this,
                     [this] { toController([](PreviewWindowController& c) { c.resetZoom(); }); });
    QObject::connect(flipButton_, &QPushButton::clicked, this,
                     [this] { toController([](PreviewWindowController& c) { c.flipCamera(); }); });
    // clicked, unlike toggled, is not emitted by setChecked. showControls can therefore write the
    // state into this and the other two checkboxes without it coming back as a user's choice.
    QObject::connect(lockCheckbox_, &QCheckBox::clicked, this, [this](bool on) {
        toController([on](PreviewWindowController& c) { c.lockToggled(on); });
    });
    QObject::connect(mirrorCheckbox_, &QCheckBox::clicked, this, [this](bool on) {
        toController([on](PreviewWindowController& c) { c.mirrorToggled(on); });
    });
    QObject::connect(alwaysOnTopCheckbox_, &QCheckBox::clicked, this, [this](bool on) {
        toController([on](PreviewWindowController& c) { c.alwaysOnTopToggled(on); });
    });
    lensPicker_->onSegmentClicked = [this](int index) {
        toController([index](PreviewWindowController& c) { c.lensChanged(index); });
    };
    resolutionPicker_->onSegmentClicked = [this](int index) {
        toController([index](PreviewWindowController& c) { c.resolutionChanged(index); });
    };
    frameRatePicker_->onSegmentClicked = [this](int index) {
        toController([index](PreviewWindowController& c) { c.frameRateChanged(index); });
    };
}

// Gives the overlay its callbacks. videoRect and canPan are questions it asks while handling the
// mouse; the others report finished gestures, which are passed to the controller unchanged.
void PreviewWindow::wireOverlay() {
    overlay_->videoRect = [this] { return videoRectInOverlay(); };
    // This one needs an answer, which toController cannot return, so it locks the pointer itself.
    // Without a controller the answer is false and a drag does not pan.
    overlay_->canPan = [this] {
        auto controller = controller_.lock();
        return controller && controller->canPan();
    };
    overlay_->onClick = [this](NormalPoint point, int count) {
        toController([&](PreviewWindowController& c) { c.handleClick(point, count); });
    };
    overlay_->onPan = [this](double dx, double dy, PanPhase phase) {
        toController([&](PreviewWindowController& c) { c.handlePan(dx, dy, phase); });
    };
    overlay_->onScroll = [this](const ScrollInput& input, std::optional<NormalPoint> point) {
        toController([&](PreviewWindowController& c) { c.handleScroll(input, point); });
    };
    overlay_->onMagnify = [this](double factor) {
        toController([&](PreviewWindowController& c) { c.handleMagnify(factor); });
    };
}

// The picture's rectangle in overlay coordinates, by which clicks are normalised. A 1920×1080
// picture in a 960×640 view is scaled by 0.5 and gives (0, 50, 960, 540). The rectangle can reach
// below the overlay's bottom edge, because the picture view continues under the control bar and
// the overlay stops above it.
QRectF PreviewWindow::videoRectInOverlay() const {
    // (siblings: through the window they share)
    const QPoint offset = overlay_->mapFrom(this, imageView_->mapTo(this, QPoint(0, 0)));
    return QRectF(imageView_->pictureRect()).translated(QPointF(offset));
}

// Installed on the application, so it sees the events of other windows too; what is not a key
// press for a widget of this window passes through with false.
bool PreviewWindow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress) return false;
    // Qt delivers a key to the native QWindow first and then to the widget. The cast drops the
    // first delivery, so the controller is not asked twice for that reason.
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || widget->window() != this) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    ZoomKeyInput input;
    // With a modifier such as Ctrl held, text() can be empty or a control character, so the four
    // zoom signs are taken from the key code. Other keys pass on the text they produce.
    switch (key->key()) {
    case Qt::Key_Plus: input.characters = "+"; break;
    case Qt::Key_Equal: input.characters = "="; break;
    case Qt::Key_Minus: input.characters = "-"; break;
    case Qt::Key_Underscore: input.characters = "_"; break;
    default: input.characters = key->text().toStdString(); break;
    }
    input.keypad = key->modifiers().testFlag(Qt::KeypadModifier);
    input.windowIsKey = isActiveWindow();
    // The focus widget may be null; the casts then give null and no text field counts as focused.
    // The controller gets this as a fact and decides itself whether the key is meant for typing.
    QWidget* focus = QApplication::focusWidget();
    input.textFieldFocused = qobject_cast<QLineEdit*>(focus) || qobject_cast<QTextEdit*>(focus) ||
                             qobject_cast<QPlainTextEdit*>(focus) || qobject_cast<QAbstractSpinBox*>(focus);
    // True consumes the key, so the focused widget does not receive it. False, also the answer
    // when the controller is gone, lets it go on as usual.
    auto controller = controller_.lock();
    return controller && controller->handleZoomKey(input);
}

// ---- PreviewWindowView ----

void PreviewWindow::setTitle(const std::string& title) { setWindowTitle(QString::fromStdString(title)); }

// The window is shown first, since a hidden one cannot be raised or take the keyboard.
void PreviewWindow::present() {
    show();
    raise();
    activateWindow();
}

// Hiding sends no close event, so the controller gets no windowWillClose from here.
void PreviewWindow::orderOut() { QWidget::hide(); }

// Qt also counts a minimised window, or one covered by others, as visible.
bool PreviewWindow::isOnScreen() const { return QWidget::isVisible(); }

// geometry() leaves out the window manager's frame. setFrame sets the same inner area, so a title
// bar is not added each time a rectangle is stored and restored.
DisplayRect PreviewWindow::frame() const { return ScreenCoordinates::toStored(geometry()); }

// The rectangle is recorded before it is applied, because setGeometry can send move and resize
// events straight away and movedByUser compares against it. A visible window placed by code
// without this method would be reported as moved by the user.
void PreviewWindow::setGeometryFromCode(const QRect& geometry) {
    geometryFromCode_ = geometry;
    setGeometry(geometry);
}

void PreviewWindow::setFrame(const DisplayRect& frame) { setGeometryFromCode(ScreenCoordinates::fromStored(frame)); }

// Keeps the size and centres the window in the part of the primary screen that panels leave free:
// 960×640 in a free area of 1920×1080 at the origin lands at (480, 220). Without a primary screen
// it stays where it is.
void PreviewWindow::centre() {
    const QScreen* primary = QGuiApplication::primaryScreen();
    if (!primary) return;
    QRect g = geometry();
    g.moveCenter(primary->availableGeometry().center());
    setGeometryFromCode(g);
}

void PreviewWindow::setFloating(bool floating) {
    if (windowFlags().testFlag(Qt::WindowStaysOnTopHint) == floating) return;
    Qt::WindowFlags flags = windowFlags();
    flags.setFlag(Qt::WindowStaysOnTopHint, floating);
    if (QWindow* native = windowHandle(); native && QWidget::isVisible()) {
        // A shown window keeps its native window (setWindowFlags would hide and recreate it,
        // and the window manager would hand the keyboard to another): only the window
        // manager's "above" state changes, and the window stays active with its focus.
        overrideWindowFlags(flags);
        // Both records need the change: overrideWindowFlags updates just the widget's copy, which
        // the test at the top reads next time, and this call reaches the native window.
        native->setFlags(flags);
        return;
    }
    // Not on screen, or no native window yet: the hiding that setWindowFlags does has no visible
    // effect, and the next show uses the new flags.
    setWindowFlags(flags);
}

// Applies a complete state to the controls and may be called as often as the state changes.
void PreviewWindow::showControls(const PreviewControls& c) {
    const int lo = int(std::lround(c.zoomMinimum * kSliderScale));
    const int hi = int(std::lround(c.zoomMaximum * kSliderScale));
    // The range goes before the value, because setValue clamps to the current range: 3.0× set
    // while the range is still 1000 to 1000 would end as 1.0×.
    if (zoomSlider_->minimum() != lo || zoomSlider_->maximum() != hi) zoomSlider_->setRange(lo, hi);
    // While the user holds the handle its position wins; a state arriving during the drag would
    // otherwise pull it away from the pointer.
    if (!zoomSlider_->isSliderDown()) zoomSlider_->setValue(int(std::lround(c.zoomValue * kSliderScale)));
    auto setText = [](QLabel* l, const std::string& text) {
        const QString q = QString::fromStdString(text);
        if (l->text() != q) l->setText(q);
    };
    setText(zoomLabel_, c.zoomLabel);
    lockCheckbox_->setChecked(c.aeafLocked);
    setText(facingLabel_, c.facingText);

    // Labels come first, since the selected index refers to the new ones.
    auto applyPicker = [](SegmentedPicker* p, const PreviewControls::Picker& model) {
        p->setLabels(model.labels);
        p->setSelectedIndex(model.selected);
        p->setVisible(model.visible);
    };
    applyPicker(lensPicker_, c.lenses);
    applyPicker(resolutionPicker_, c.resolutions);
    applyPicker(frameRatePicker_, c.frameRates);
    // This flag and barHeight_ are not shown by a widget but read by the layout, so they have to
    // be set before layoutContent runs below.
    flipFollowsLensPicker_ = c.flipFollowsLensPicker;
    formatTitle_->setVisible(c.formatRowVisible);
    barHeight_ = c.barHeight;

    // Mirror Preview and Keep on Top are missing from this list on purpose of use: they concern
    // the window alone and stay available while the rest is disabled.
    for (QWidget* w : std::initializer_list<QWidget*>{zoomSlider_, lockCheckbox_, flipButton_, lensPicker_,
                                                     resolutionPicker_, frameRatePicker_, resetButton_})
        w->setEnabled(c.controlsEnabled);
    alwaysOnTopCheckbox_->setChecked(c.alwaysOnTop);
    mirrorCheckbox_->setChecked(c.mirrored);
    imageView_->setMirrored(c.mirrored);
    setText(statusLabel_, c.statusText);
    badge_->setVisible(c.reconnectingBadgeVisible);
    overlay_->setInputEnabled(c.controlsEnabled);
    layoutContent();
    applyFocusOrder();
}

// Hidden and disabled controls are listed as well; Qt skips them when Tab is pressed, so the order
// need not change with their state.
std::vector<QWidget*> PreviewWindow::focusOrder() const {
    // As the bar reads: row 1 left to right, row 2, row 3.
    std::vector<QWidget*> order{zoomSlider_, resetButton_, mirrorCheckbox_, alwaysOnTopCheckbox_, lockCheckbox_};
    auto segments = [&order](const SegmentedPicker* picker) {
        for (int i = 0; i < picker->count(); ++i) order.push_back(picker->segment(i));
    };
    segments(lensPicker_);
    order.push_back(flipButton_);
    segments(resolutionPicker_);
    segments(frameRatePicker_);
    return order;
}

// Links neighbours from front to back (a–b, then b–c), as setTabOrder requires for a chain. It is
// repeated after showControls because the number of segments can change with the labels.
void PreviewWindow::applyFocusOrder() {
    const auto order = focusOrder();
    for (size_t i = 1; i < order.size(); ++i) QWidget::setTabOrder(order[i - 1], order[i]);
}

// A null picture, or one that is not BGRA, is ignored by the view and the previous picture stays;
// clearPicture is the way to black.
void PreviewWindow::showPicture(std::shared_ptr<const media::PixelBuffer> picture) {
    imageView_->setPicture(std::move(picture));
}

void PreviewWindow::clearPicture() { imageView_->clear(); }

bool PreviewWindow::showsPicture() const { return imageView_->hasPicture(); }

// The map is fed before the move, which leaves the parameter empty.
void PreviewWindow::showThumbnail(std::shared_ptr<const media::PixelBuffer> thumbnail) {
    miniMap_->setImage(thumbnail);
    thumbnail_ = std::move(thumbnail);
}

// In overlay coordinates, the same ones the gestures use. Without a picture it is the picture
// view's whole area.
OverlayRect PreviewWindow::pictureRect() const {
    const QRectF r = videoRectInOverlay();
    return {r.x(), r.y(), r.width(), r.height()};
}

void PreviewWindow::setMiniMapCrop(const DigitalCrop& crop) { miniMap_->setCrop(crop); }

bool PreviewWindow::miniMapHasImage() const { return miniMap_->hasImage(); }

void PreviewWindow::showMiniMap() { miniMap_->showAtFullOpacity(); }

void PreviewWindow::fadeOutMiniMap() { miniMap_->fadeOut(); }

void PreviewWindow::refreshCursor() { overlay_->refreshCursor(); }

// ---- Layout ----

int PreviewWindow::menuBarHeight() const {
    // Looked up afresh because the menu bar is given to the window from outside and can come
    // later. isHidden, unlike isVisible, does not depend on the window itself being shown, so the
    // height is already right before the first show.
    auto* menuBar = findChild<QMenuBar*>(QString(), Qt::FindDirectChildrenOnly);
    if (!menuBar || menuBar->isHidden()) return 0;
    return menuBar->sizeHint().height();
}

void PreviewWindow::layoutContent() {
    // The menu bar (while the application shows one) along the top; the picture below it.
    const int top = menuBarHeight();
    // The picture reaches the window's bottom edge, behind the bar, and the overlay ends where the
    // bar begins. With a height of 640, a menu bar of 24 and a control bar of 100, the picture is
    // 616 high and the overlay 516. max() keeps a very small window from giving negative heights.
    imageView_->setGeometry(0, top, width(), std::max(0, height() - top));
    bar_->setGeometry(0, height() - barHeight_, width(), barHeight_);
    overlay_->setGeometry(0, top, width(), std::max(0, height() - barHeight_ - top));
    miniMap_->setGeometry(width() - kMiniMapRightInset - MiniMapView::kWidth, top + kMiniMapTop, MiniMapView::kWidth,
                          MiniMapView::kHeight);
    // Each raise() puts its widget on top, so the order of the calls is the stacking: overlay,
    // map, badge, control bar, and the menu bar last.
    overlay_->raise();
    miniMap_->raise();
    // The text gets 14 pixels of room on the left and right and 6 above and below: a 130×18 text
    // makes a 158×30 badge, at x = 401 in a window 960 wide.
    const QSize badgeSize = badge_->fontMetrics().size(Qt::TextSingleLine, badge_->text()) + QSize(28, 12);
    badge_->setGeometry((width() - badgeSize.width()) / 2, top + kBadgeTop, badgeSize.width(), badgeSize.height());
    badge_->raise();
    bar_->raise();
    if (auto* menuBar = findChild<QMenuBar*>(QString(), Qt::FindDirectChildrenOnly); menuBar && top > 0) {
        menuBar->setGeometry(0, 0, width(), top);
        menuBar->raise();
    }
    // Comes after bar_ has its geometry, because the rows are computed from the bar's width.
    layoutBar();
    // The control under a visible ring may just have moved, so the ring is fitted to it again.
    if (auto* ring = static_cast<FocusRing*>(focusRing_); ring && ring->isVisible()) ring->follow(focusWidget());
}

// A child constructed with the window as parent is not yet a QMenuBar when ChildAdded arrives, and
// the cast fails; ChildPolished comes once it is complete. A finished menu bar that is reparented
// is caught by ChildAdded.
void PreviewWindow::childEvent(QChildEvent* event) {
    QWidget::childEvent(event);
    // A menu bar given to the window later (the application's main menu) takes the top, once
    // it is shown (after this event).
    if ((event->type() == QEvent::ChildAdded || event->type() == QEvent::ChildPolished) &&
        qobject_cast<QMenuBar*>(event->child()))
        QMetaObject::invokeMethod(this, [this] { layoutContent(); }, Qt::QueuedConnection);
}

// Places the controls in the bar's own coordinates from their current size hints, so a longer text
// moves what follows it in the row.
void PreviewWindow::layoutBar() {
    const int W = bar_->width();
    auto widthOf = [](QWidget* w) { return w->sizeHint().width(); };
    // Controls of a row share its vertical centre.
    auto place = [](QWidget* w, int x, int rowTop, int width) {
        // A control may be up to 2 pixels taller than the row; the offset is then -1 and it sticks
        // out by one pixel at the top and bottom.
        const int h = std::min(w->sizeHint().height(), kRowHeight + 2);
        w->setGeometry(x, rowTop + (kRowHeight - h) / 2, width, h);
    };
    const int row1 = 14;
    const int row2 = row1 + kRowHeight + 14;
    const int row3 = row2 + kRowHeight + 12;

    // Row 1: Zoom, slider, value, Reset Zoom ... Keep on Top.
    int x = 12;
    place(zoomTitle_, x, row1, widthOf(zoomTitle_));
    x += widthOf(zoomTitle_) + 8;
    // The minimum of 44 keeps Reset Zoom in place while the value's text is narrower than that.
    const int valueWidth = std::max(44, widthOf(zoomLabel_));
    const int resetWidth = widthOf(resetButton_);
    const int onTopWidth = widthOf(alwaysOnTopCheckbox_);
    // The two checkboxes are measured from the right edge first; the slider then gets what remains
    // between them and the left group.
    const int onTopX = W - 12 - onTopWidth;
    const int mirrorWidth = widthOf(mirrorCheckbox_);
    const int mirrorX = onTopX - 12 - mirrorWidth;
    // With x = 50, a value of 44, a reset button of 90, and checkboxes of 110 (mirror) and 100 (on
    // top), a bar 640 wide puts mirrorX at 406 and leaves 194 for the slider. At 960 the remainder
    // is 514 and is cut to 260.
    const int sliderWidth = std::clamp(mirrorX - 8 - resetWidth - 12 - valueWidth - 8 - x, 140, 260);
    place(zoomSlider_, x, row1, sliderWidth);
    x += sliderWidth + 8;
    place(zoomLabel_, x, row1, valueWidth);
    x += valueWidth + 12;
    place(resetButton_, x, row1, resetWidth);
    // When the slider is held at its minimum of 140, the left group can reach past mirrorX. The
    // checkboxes then move right to keep their gaps: with the same widths and a bar of 560, mirror
    // goes from 326 to 352.
    const int mirrorAt = std::max(mirrorX, x + resetWidth + 8);
    place(mirrorCheckbox_, mirrorAt, row1, mirrorWidth);
    place(alwaysOnTopCheckbox_, std::max(onTopX, mirrorAt + mirrorWidth + 12), row1, onTopWidth);

    // Row 2: AE/AF Lock, lenses, Flip Camera, facing ... status.
    x = 12;
    place(lockCheckbox_, x, row2, widthOf(lockCheckbox_));
    x += widthOf(lockCheckbox_);
    // Otherwise the picker is not placed and Flip Camera takes its position; whether the picker
    // shows is set separately in showControls.
    if (flipFollowsLensPicker_) {
        x += 16;
        place(lensPicker_, x, row2, widthOf(lensPicker_));
        x += widthOf(lensPicker_) + 12;
    } else {
        x += 16;
    }
    place(flipButton_, x, row2, widthOf(flipButton_));
    x += widthOf(flipButton_) + 12;
    place(facingLabel_, x, row2, widthOf(facingLabel_));
    x += widthOf(facingLabel_) + 8;
    // The status is right-aligned and gets at most the space left after the facing text, down to
    // zero: with W = 960 and x = 700 that is 248.
    const int statusWidth = std::min(widthOf(statusLabel_), std::max(0, W - 12 - x));
    place(statusLabel_, W - 12 - statusWidth, row2, statusWidth);

    // Row 3: Format, resolutions, frame rates.
    x = 12;
    place(formatTitle_, x, row3, widthOf(formatTitle_));
    x += widthOf(formatTitle_) + 8;
    // isVisibleTo asks whether the picker would show along with the bar. isVisible would be false
    // before the window is first shown, and the frame rates would be laid over the resolutions'
    // place.
    if (resolutionPicker_->isVisibleTo(bar_)) {
        place(resolutionPicker_, x, row3, widthOf(resolutionPicker_));
        x += widthOf(resolutionPicker_) + 12;
    }
    place(frameRatePicker_, x, row3, widthOf(frameRatePicker_));
}

// ---- Window events ----

bool PreviewWindow::movedByUser() const { return QWidget::isVisible() && geometry() != geometryFromCode_; }

// The controller hears of the close before Qt hides the window, so it can still read the frame of
// a visible one.
void PreviewWindow::closeEvent(QCloseEvent* event) {
    toController([](PreviewWindowController& c) { c.windowWillClose(); });
    event->accept(); // hides; the window stays built
}

// A move made through setGeometryFromCode matches the recorded rectangle and is not reported; nor
// is one made while the window is hidden.
void PreviewWindow::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    if (movedByUser()) toController([](PreviewWindowController& c) { c.windowDidMove(); });
}

// The layout follows whoever caused the resize, and runs first so that the controller finds the
// new picture rectangle; the report is for the user's resizes.
void PreviewWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutContent();
    if (movedByUser()) toController([](PreviewWindowController& c) { c.windowDidResize(); });
}

// ActivationChange arrives both on gaining and on losing activation; isActiveWindow picks out the
// gain.
void PreviewWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow())
        toController([](PreviewWindowController& c) { c.windowDidBecomeKey(); });
}

} // namespace qv::ui
