/*
 * Turns user actions, phone status and stream events into changes of the camera state, the digital
 * crop and the controls, then shows the outcome. Control changes end in render(), the one place
 * that pushes controls_ to the window. Crop edits go through cropDidChange(), which sends them to
 * the phone at once or through a single delayed send. Decoded pictures arrive from the feed on the
 * main queue in presentPicture(), which also sets the status line. Delayed work holds the
 * controller weakly and keeps its handle in a member, so a later event can cancel it.
 */
#include "app/ui/model/PreviewWindowController.h"

#include "app/ui/model/PreviewWindowPlacement.h"
#include "app/ui/model/PreviewWindowSystem.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/dispatch/WorkItem.h"
#include "platform/sys/Timing.h"
#include "platform/sys/UserDefaults.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace qv::ui {

namespace {

// Part of the label only: frameRateChanged() sends the bare entry, so "30" is shown as "30 fps"
// but sent as "30".
constexpr const char* kFpsSuffix = " fps";

// Builds a picker whose indexes match those of `entries`, which the change handlers rely on. The
// first entry equal to `selected` wins, so a duplicate does not move the choice; an empty or
// unknown `selected` leaves the picker's initial index.
template <class T, class Label>
PreviewControls::Picker picker(const std::vector<T>& entries, const std::string& selected, Label label,
                               bool visible) {
    PreviewControls::Picker p;
    for (size_t i = 0; i < entries.size(); ++i) {
        p.labels.push_back(label(entries[i]));
        if (!selected.empty() && p.selected < 0 && entries[i] == selected) p.selected = int(i);
    }
    p.visible = visible;
    return p;
}

} // namespace

// The feed is given time_, not the parameter, which has been moved from by then. This works
// because time_ is declared before feed_ and is therefore initialised first.
PreviewWindowController::PreviewWindowController(std::shared_ptr<dispatch::TimeSource> time)
    : time_(dispatch::TimeSource::orSystem(std::move(time))), feed_(PreviewPictureFeed::create(time_)) {
    // Read here and not in buildWindow(), so mirrored() answers correctly before there is a
    // window.
    controls_.mirrored = storedMirrored();
}

std::shared_ptr<PreviewWindowController> PreviewWindowController::create(
    std::shared_ptr<dispatch::TimeSource> time) {
    // Plain `new`, because std::make_shared cannot reach the private constructor. The feed's
    // callbacks are attached afterwards, since a weak pointer to the controller exists only once a
    // shared one owns it.
    auto controller = std::shared_ptr<PreviewWindowController>(new PreviewWindowController(std::move(time)));
    // The feed outlives no controller it calls: it holds it weakly, and its hand-overs run on
    // the main queue, where the controller lives.
    std::weak_ptr<PreviewWindowController> weak = controller;
    controller->feed_->onPicture = [weak](std::shared_ptr<const media::PixelBuffer> picture, int width, int height) {
        if (auto self = weak.lock()) self->presentPicture(std::move(picture), width, height);
    };
    controller->feed_->onThumbnail = [weak](std::shared_ptr<const media::PixelBuffer> thumbnail) {
        if (auto self = weak.lock(); self && self->window_) self->window_->showThumbnail(std::move(thumbnail));
    };
    return controller;
}

PreviewWindowController::~PreviewWindowController() {
    // These items hold only weak pointers, so a late one would find no controller; cancelling
    // spares the queue the wait.
    for (auto* item : {&reconnectFallbackWork_, &pendingCropSend_, &miniMapHide_, &pendingAEAFLock_})
        if (*item) (*item)->cancel();
    // The decoder may still hold the feed: it converts nothing more and calls nobody.
    feed_->setShowing(false);
    feed_->onPicture = nullptr;
    feed_->onThumbnail = nullptr;
}

std::chrono::steady_clock::time_point PreviewWindowController::now() const {
    return time_->now();
}

// Null when the store cannot be had. Callers test for it, and settings then still apply to this
// controller without being saved.
std::shared_ptr<sys::UserDefaults> PreviewWindowController::defaults() const {
    auto store = sys::UserDefaults::shared(kDefaultsDomain);
    return store ? *store : nullptr;
}

bool PreviewWindowController::storedAlwaysOnTop() {
    auto store = sys::UserDefaults::shared(kDefaultsDomain);
    return store && (*store)->boolValue(kAlwaysOnTopKey).value_or(false);
}

bool PreviewWindowController::storedMirrored() {
    auto store = sys::UserDefaults::shared(kDefaultsDomain);
    return store && (*store)->boolValue(kMirroredKey).value_or(false);
}

// The format is chosen before rounding: 2.5 gives "2.50×" and 12.34 gives "12.3×", but 9.996 is
// still below 10 and gives "10.00×".
std::string PreviewWindowController::zoomText(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, value < 10 ? "%.2f×" : "%.1f×", value);
    return buffer;
}

// Upper-cases the first letter of each ASCII word and lower-cases the rest, so "TELE lens" becomes
// "Tele Lens". A digit counts as part of a word: "2x zoom" becomes "2x Zoom".
std::string PreviewWindowController::capitalised(const std::string& text) {
    std::string out = text;
    bool wordStart = true;
    for (char& c : out) {
        // The character functions are undefined for negative values, which a plain char can hold
        // for bytes from 0x80 up.
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80) { // inside a multi-byte character: left as it is
            wordStart = false;
            continue;
        }
        if (std::isalnum(u)) {
            c = char(wordStart ? std::toupper(u) : std::tolower(u));
            wordStart = false;
        } else {
            wordStart = true;
        }
    }
    return out;
}

void PreviewWindowController::setTitle(std::string title) {
    // Kept even without a window; buildWindow() applies it later.
    title_ = std::move(title);
    if (window_) window_->setTitle(title_);
}

void PreviewWindowController::send(const CameraCommand& command) {
    if (onCommand) onCommand(command);
}

// ---- Window ----

void PreviewWindowController::show() {
    // Without an installed window system window_ stays null, and the rest is skipped.
    buildWindow();
    if (!window_) return;
    window_->present();
    PreviewWindowSystem::updateActivationPolicy(true);
    if (isConnected_) send(CameraCommand::getStatus());
    updateEnabledState();
}

// Works out the frame in steps: restored or centred, then cascaded, then fitted to the screens.
// Fitting comes last so that a large cascade index cannot push the window off the screen.
void PreviewWindowController::buildWindow() {
    if (window_) return;
    auto system = PreviewWindowSystem::installed();
    // Nothing has been changed yet, so a later call can try again.
    if (!system) return;
    window_ = system->createWindow(*this);
    window_->setTitle(title_);

    auto store = defaults();
    std::optional<DisplayRect> restored;
    if (store) {
        restored = PreviewWindowPlacement::restoredFrame(
            *store, system->screens(), PreviewWindowPlacement::kMinWidth, PreviewWindowPlacement::kMinHeight,
            PreviewWindowPlacement::kDefaultWidth, PreviewWindowPlacement::kDefaultHeight);
    }
    if (restored) {
        window_->setFrame(*restored);
    } else {
        // No usable frame came back, so whatever is stored under the key is dropped. The origin 0,
        // 0 is only a placeholder, as centre() places the window next.
        if (store) store->remove(PreviewWindowPlacement::kFrameKey);
        window_->setFrame({0, 0, PreviewWindowPlacement::kDefaultWidth, PreviewWindowPlacement::kDefaultHeight});
        window_->centre();
    }
    // Read back from the window because centre() has moved it. With a cascadeIndex of 2 the frame
    // then goes 64 right and 64 down.
    DisplayRect frame = window_->frame();
    if (cascadeIndex > 0) {
        frame.x += kCascadeStep * cascadeIndex;
        frame.y -= kCascadeStep * cascadeIndex; // down: y grows upwards in stored coordinates
    }
    // On a small or scaled screen the whole window, title bar included, stays on it.
    const DisplayRect fitted = PreviewWindowPlacement::fittedToScreen(
        frame, system->screens(), PreviewWindowPlacement::kMinWidth, PreviewWindowPlacement::kMinHeight);
    // Compared with the window's own frame, not with `frame`, which may carry a cascade offset the
    // window does not have yet.
    if (!(fitted == window_->frame())) window_->setFrame(fitted);

    // Applied directly, not through setAlwaysOnTop(), which would store the value again and call
    // onAlwaysOnTopChanged.
    const bool onTop = storedAlwaysOnTop();
    window_->setFloating(onTop);
    controls_.alwaysOnTop = onTop;

    // Must be set before updateThumbWanted(), which asks for no thumbnails while it is false.
    previewBuilt_ = true;
    feed_->setShowing(true);
    updateThumbWanted();
    refreshControls();
    updateEnabledState();
}

void PreviewWindowController::hideWindow() {
    if (window_) window_->orderOut();
}

void PreviewWindowController::saveFrame() {
    if (!window_) return;
    if (auto store = defaults()) PreviewWindowPlacement::saveFrame(*store, window_->frame());
}

// The queued block captures nothing of the controller, so it can still run after the controller is
// gone.
void PreviewWindowController::windowWillClose() {
    saveFrame();
    // After the window is really gone.
    dispatch::MainQueue::shared().async([] { PreviewWindowSystem::updateActivationPolicy(false); });
}

void PreviewWindowController::windowDidBecomeKey() {
    if (onDidBecomeKey) onDidBecomeKey();
}

void PreviewWindowController::windowDidMove() { saveFrame(); }

void PreviewWindowController::windowDidResize() { saveFrame(); }

void PreviewWindowController::setDisplayPixelSize(int width, int height) { feed_->setDisplayPixelSize(width, height); }

// The flag reaches the window with the controls, and it also flips the horizontal direction of
// pans and scrolls and the x of clicks and zoom anchors, so gestures follow what is seen.
void PreviewWindowController::setMirrored(bool mirrored) {
    if (auto store = defaults()) store->setBool(kMirroredKey, mirrored);
    controls_.mirrored = mirrored;
    render();
}

void PreviewWindowController::mirrorToggled(bool on) { setMirrored(on); }

// Recognises the picture's line by its "Decode OK" beginning, so that prefix and
// decodeStatusText() must change together. gestureStatusUntil_ is cleared only by
// presentPicture(); after a gesture text the figures therefore wait for the next picture, even if
// the hold has run out.
void PreviewWindowController::setStreamStatistics(int receivedFPS, int64_t droppedFrames) {
    receivedFPS_ = receivedFPS;
    droppedFrames_ = droppedFrames;
    // The line follows at once while it shows the picture's figures.
    if (isConnected_ && lastPictureWidth_ > 0 && !gestureStatusUntil_ &&
        statusText_.rfind("Decode OK", 0) == 0)
        setStatus(decodeStatusText(lastPictureWidth_, lastPictureHeight_));
}

// For 1920 by 1080 at 30 received and 2 lost frames: "Decode OK — 1920×1080 · 30 fps · 2 dropped".
// The second half is left out until setStreamStatistics() has been called.
std::string PreviewWindowController::decodeStatusText(int width, int height) const {
    std::string text = "Decode OK — " + std::to_string(width) + "×" + std::to_string(height);
    if (receivedFPS_)
        text += " · " + std::to_string(*receivedFPS_) + " fps · " + std::to_string(droppedFrames_) + " dropped";
    return text;
}

void PreviewWindowController::setAlwaysOnTop(bool onTop) {
    if (auto store = defaults()) store->setBool(kAlwaysOnTopKey, onTop);
    if (window_) window_->setFloating(onTop);
    controls_.alwaysOnTop = onTop;
    render();
    if (onAlwaysOnTopChanged) onAlwaysOnTopChanged(onTop);
}

// ---- Connection ----

void PreviewWindowController::setConnected(bool connected) {
    isConnected_ = connected;
    // A waiting fallback belongs to an earlier loss. Reconnecting makes it void, and a repeated
    // disconnect with a picture shown starts the full wait again.
    if (reconnectFallbackWork_) {
        reconnectFallbackWork_->cancel();
        reconnectFallbackWork_.reset();
    }
    if (!connected && pendingAEAFLock_) {
        // A lock asked for before the stream dropped would land on whatever the camera shows
        // when it is back: it is dropped with the stream.
        pendingAEAFLock_->cancel();
        pendingAEAFLock_.reset();
    }
    if (connected) {
        isReconnecting_ = false;
        send(CameraCommand::getStatus());
    } else if (window_ && window_->showsPicture()) {
        // The picture stays up and updateEnabledState() below shows "Reconnecting…"; the delayed
        // item does the reset if no stream returns.
        isReconnecting_ = true;
        std::weak_ptr<PreviewWindowController> weak = weak_from_this();
        reconnectFallbackWork_ = dispatch::WorkItem::make([weak] {
            auto self = weak.lock();
            // Reconnecting cancels this item; the check also keeps a run that was not cancelled
            // from wiping the state of a live connection.
            if (!self || self->isConnected_) return;
            self->reconnectFallbackWork_.reset();
            self->resetToDisconnected();
        });
        time_->asyncAfter(dispatch::TimeSource::unowned(dispatch::MainQueue::shared()),
                          sys::Timing::scaled(kReconnectFallback), reconnectFallbackWork_);
    } else {
        resetToDisconnected();
    }
    updateEnabledState();
}

void PreviewWindowController::resetToDisconnected() {
    // Cleared first, because updateEnabledState() picks between "Reconnecting…" and "Not
    // connected" by it. That call is needed here too: when the fallback fires, setConnected() has
    // long returned.
    isReconnecting_ = false;
    state_.resetToDisconnected();
    if (window_) window_->clearPicture();
    statusText_ = "Not connected";
    refreshControls();
    updateEnabledState();
}

// Replies are sent whether or not the message was applied; only an applied one refreshes the
// controls.
void PreviewWindowController::applyStatus(std::string_view payload) {
    auto outcome = state_.applyStatus(payload);
    for (const auto& reply : outcome.replies) send(reply);
    if (outcome.applied) refreshControls();
}

void PreviewWindowController::setDigitalZoomAvailable(bool available) {
    if (!state_.setDigitalZoomAvailable(available)) return;
    if (!available) {
        // Back to lens zoom: the crop is the identity again, and nothing of it is sent.
        cancelPendingCropSend();
        // A drag cut short by the mode change may not report its end, and a flag left set would
        // make applyPhoneCrop() ignore the phone from then on.
        isPanning_ = false;
        if (window_) window_->setMiniMapCrop(state_.crop);
        updateThumbWanted();
        scheduleMiniMapHide(std::chrono::nanoseconds::zero());
    }
    refreshControls();
}

// Adopts the crop without sending it or stamping lastLocalCropEdit_, so the phone's own value is
// not echoed back and does not start the grace period.
void PreviewWindowController::applyPhoneCrop(const DigitalCrop& crop) {
    if (isPanning_) return;
    // The phone may still be reporting a crop from before the edit, which would pull the picture
    // back. The limit is inclusive: 500 ms after the edit is still ignored, 501 ms is adopted.
    if (lastLocalCropEdit_ && now() - *lastLocalCropEdit_ <= kLocalEditGrace) return;
    if (crop == state_.crop) return;
    state_.crop = crop;
    if (window_) window_->setMiniMapCrop(state_.crop);
    updateThumbWanted();
    refreshControls();
}

// The answer depends on previewBuilt_ and on the crop being unzoomed, so it has to be given to the
// feed again after a change to either.
void PreviewWindowController::updateThumbWanted() {
    feed_->setThumbnailWanted(previewBuilt_ && !state_.crop.isZoomed());
}

// ---- Crop editing ----

void PreviewWindowController::cancelPendingCropSend() {
    if (!pendingCropSend_) return;
    pendingCropSend_->cancel();
    pendingCropSend_.reset();
}

// Publishes a crop already stored in state_.crop. Any waiting send is cancelled first, so at most
// one is pending, and the throttle then decides between sending now and sending later. `force`
// marks the final value of a gesture.
void PreviewWindowController::cropDidChange(bool force) {
    lastLocalCropEdit_ = now();
    if (window_) window_->setMiniMapCrop(state_.crop);
    updateThumbWanted();
    cancelPendingCropSend();
    if (cropThrottle_.edit(*lastLocalCropEdit_, force) == CropSendThrottle::Decision::sendLater) {
        std::weak_ptr<PreviewWindowController> weak = weak_from_this();
        // Reads state_.crop when it runs, not when it was queued. The throttle is told the actual
        // send time, and the grace period restarts from it, since the phone's echo can only follow
        // the send.
        pendingCropSend_ = dispatch::MainQueue::shared().asyncAfter(CropSendThrottle::kInterval, [weak] {
            auto self = weak.lock();
            if (!self) return;
            self->pendingCropSend_.reset();
            const auto at = self->now();
            self->cropThrottle_.sent(at);
            self->lastLocalCropEdit_ = at;
            if (self->onDigitalCrop) self->onDigitalCrop(self->state_.crop);
        });
        return;
    }
    if (onDigitalCrop) onDigitalCrop(state_.crop);
}

// Touches only the zoom's value and label, so a slider being dragged does not cause the pickers to
// be rebuilt.
void PreviewWindowController::showZoomValue(double value) {
    controls_.zoomValue = value;
    controls_.zoomLabel = zoomText(value);
    render(); // with callbacks suppressed: moving the slider sends nothing back
}

// Common path of the slider, pinch, zoom keys and, in lens mode, the wheel. Digital mode edits the
// crop, whose sends are throttled; lens mode sends a command for each real change. `force` means
// the gesture is finished.
void PreviewWindowController::applyZoom(double value, bool force) {
    double shown = value;
    if (state_.digitalZoomAvailable) {
        const double v = std::clamp(value, DigitalCrop::kMinZoom, DigitalCrop::kMaxZoom);
        // Measured against the stored zoom, so a slider settling from 2.0 to 2.0003 sends nothing.
        const bool changed = std::abs(v - state_.crop.zoom) > kZoomEpsilon;
        // A forced unchanged value only flushes a send still waiting: the phone has the rest.
        if (changed || (force && pendingCropSend_)) {
            DigitalCrop crop = state_.crop;
            crop.zoom = v;
            state_.crop = crop.clamped();
            cropDidChange(force);
            if (state_.crop.isZoomed()) showMiniMap();
            else scheduleMiniMapHide(std::chrono::nanoseconds::zero());
        }
        shown = v;
    } else {
        const double d = state_.clampedLensZoom(value);
        if (std::abs(d - state_.currentZoom) > kZoomEpsilon) {
            // Recorded before the phone confirms, so the next key or wheel step builds on this
            // value.
            state_.currentZoom = d;
            send(CameraCommand::setZoom(d));
        }
        shown = d;
    }
    // Shown even when nothing was sent, so a control moved past the limit returns to the clamped
    // value.
    showZoomValue(shown);
    // Only a finished change starts the fade; while the slider is still held the map stays up.
    if (force) scheduleMiniMapHide(sys::Timing::scaled(kMiniMapLinger));
}

bool PreviewWindowController::canPan() const { return state_.digitalZoomAvailable && state_.crop.isZoomed(); }

// Each event carries the movement since the last one. isPanning_ is true from began to ended and
// keeps the phone's crops out meanwhile.
void PreviewWindowController::handlePan(double dx, double dy, PanPhase phase) {
    if (controls_.mirrored) dx = -dx; // the picture moves with the hand
    switch (phase) {
    case PanPhase::began:
        isPanning_ = true;
        showMiniMap();
        break;
    case PanPhase::changed: {
        const OverlayRect picture = window_ ? window_->pictureRect() : OverlayRect{};
        if (picture.hasArea() && state_.crop.isZoomed()) {
            // Points become fractions of the displayed picture: 40 points across one 800 wide is
            // 0.05. The hasArea() test above keeps the division away from zero.
            const DigitalCrop moved = state_.crop.panned(dx / picture.width, dy / picture.height);
            if (moved != state_.crop) {
                state_.crop = moved;
                cropDidChange(false);
            }
        }
        showMiniMap();
        break;
    }
    case PanPhase::ended:
        isPanning_ = false;
        // Forced even if the last event moved nothing, because the latest crop may still be
        // waiting in the throttle.
        cropDidChange(true);
        scheduleMiniMapHide(sys::Timing::scaled(kMiniMapLinger));
        break;
    }
}

// Precise events with a phase pan the crop; all others zoom. In digital mode a plain wheel delta
// of 1 is a step of 0.1, 0.125 gives 0.0125, and 5 is capped at 0.3. A precise delta without a
// phase counts a hundredth: 10 gives 0.1.
void PreviewWindowController::handleScroll(const ScrollInput& event, std::optional<NormalPoint> point) {
    if (!isConnected_) return;
    if (event.precise && event.phase != ScrollPhase::none) {
        // A trackpad's two fingers pan a zoomed crop; they do nothing else.
        if (!canPan()) return;
        const bool ended = event.phase == ScrollPhase::ended;
        const OverlayRect picture = window_ ? window_->pictureRect() : OverlayRect{};
        if (picture.hasArea()) {
            const double deltaX = controls_.mirrored ? -event.deltaX : event.deltaX;
            const DigitalCrop moved = state_.crop.panned(deltaX / picture.width, event.deltaY / picture.height);
            // The end of the scroll goes through even without movement, so the final crop is sent.
            if (moved != state_.crop || ended) {
                state_.crop = moved;
                cropDidChange(ended);
            }
        }
        showMiniMap();
        // Each event replaces the previous timer, so the fade counts from the last one.
        scheduleMiniMapHide(sys::Timing::scaled(kMiniMapLinger));
        return;
    }
    // An inverted delta is turned back, so the wheel zooms the same way under either scroll
    // setting.
    const double dy = event.inverted ? -event.deltaY : event.deltaY;
    // Either value would fail the `> 0` test below and be taken for a step out.
    if (dy == 0 || std::isnan(dy)) return;
    const double sign = dy > 0 ? 1.0 : -1.0;
    if (!state_.digitalZoomAvailable) {
        // In lens mode the size of the delta is ignored: each event is one step of 0.05.
        applyZoom(state_.currentZoom + sign * kLensKeyStep, true);
        return;
    }
    // A wheel notch is one key step; a high-resolution wheel's fraction of a notch is that
    // fraction of it (else a notch in eight parts would zoom eight steps).
    const double step = std::min(0.3, std::abs(dy) * (event.precise ? 0.01 : kCropKeyStep));
    // Away from the picture the zoom is around its centre. The crop is in unmirrored coordinates,
    // so in a mirrored preview 0.2 becomes 0.8.
    NormalPoint anchor = point.value_or(NormalPoint{0.5, 0.5});
    if (controls_.mirrored) anchor.x = 1 - anchor.x;
    const DigitalCrop zoomed = state_.crop.zoomedAround(state_.crop.zoom + sign * step, anchor.x, anchor.y);
    // Already at a limit: nothing is sent and the map is left alone.
    if (zoomed == state_.crop) return;
    state_.crop = zoomed;
    cropDidChange(false);
    showZoomValue(zoomed.zoom);
    if (zoomed.isZoomed()) {
        showMiniMap();
        scheduleMiniMapHide(sys::Timing::scaled(kMiniMapLinger));
    } else {
        scheduleMiniMapHide(std::chrono::nanoseconds::zero());
    }
    // canPan() may have changed with the zoom.
    if (window_) window_->refreshCursor();
}

void PreviewWindowController::handleMagnify(double factor) {
    // Written as a negation so that NaN is refused along with zero and negative factors.
    if (!(factor > 0)) return;
    applyZoom(factor * (state_.digitalZoomAvailable ? state_.crop.zoom : state_.currentZoom), false);
}

// Returning false leaves the key to others, so typing in a text field is not disturbed. A zoom key
// is consumed even at the limit, where it changes nothing. Each press counts as a finished
// gesture.
bool PreviewWindowController::handleZoomKey(const ZoomKeyInput& key) {
    if (!isConnected_ || !key.windowIsKey || key.textFieldFocused) return false;
    double sign = 0;
    if (key.characters == "=" || key.characters == "+") sign = 1;
    else if (key.characters == "-" || key.characters == "_") sign = -1;
    else return false;
    if (state_.digitalZoomAvailable) applyZoom(state_.crop.zoom + sign * kCropKeyStep, true);
    else applyZoom(state_.currentZoom + sign * kLensKeyStep, true);
    return true;
}

// Maps the click from window to phone: first the mirroring is undone, then the crop turns the
// point into one of the full frame. In lens mode the identity crop is used, since the phone's
// picture is shown whole.
void PreviewWindowController::handleClick(NormalPoint point, int clickCount) {
    if (controls_.mirrored) point.x = 1 - point.x; // the point of the phone's picture under the pointer
    const DigitalCrop crop = state_.digitalZoomAvailable ? state_.crop : DigitalCrop::identity();
    const NormalPoint at = crop.framePoint(point);
    // Any new click withdraws a waiting lock, so a third quick click starts the delay again.
    if (pendingAEAFLock_) {
        pendingAEAFLock_->cancel();
        pendingAEAFLock_.reset();
    }
    char text[96];
    // At 0.25, 0.5 the text is "Focus 25%,50%". A click count of 2 or more sends no focus point
    // itself; the first click of the pair has done so.
    if (clickCount < 2) {
        send(CameraCommand::setFocusPoint(at.x, at.y));
        std::snprintf(text, sizeof text, "Focus %.0f%%,%.0f%%", at.x * 100, at.y * 100);
        setGestureStatus(text);
        return;
    }
    setGestureStatus("Locking focus & exposure…");
    std::weak_ptr<PreviewWindowController> weak = weak_from_this();
    pendingAEAFLock_ = dispatch::MainQueue::shared().asyncAfter(sys::Timing::scaled(kAEAFLockDelay), [weak, at] {
        auto self = weak.lock();
        if (!self || !self->isConnected_) return;
        self->pendingAEAFLock_.reset();
        // Set in both places before the status text, whose render() then shows the lock switched
        // on without waiting for the phone's status.
        self->state_.aeafLocked = true;
        self->controls_.aeafLocked = true;
        self->send(CameraCommand::setAEAFLock(true));
        char done[96];
        std::snprintf(done, sizeof done, "AE/AF locked at %.0f%%,%.0f%%", at.x * 100, at.y * 100);
        self->setGestureStatus(done);
    });
}

// ---- Crop map ----

void PreviewWindowController::showMiniMap() {
    // A fade still waiting would take the map away in the middle of the new gesture. The map then
    // stays until scheduleMiniMapHide() is called.
    if (miniMapHide_) {
        miniMapHide_->cancel();
        miniMapHide_.reset();
    }
    if (!window_) return;
    window_->setMiniMapCrop(state_.crop);
    if (state_.crop.isZoomed() && window_->miniMapHasImage()) window_->showMiniMap();
}

void PreviewWindowController::scheduleMiniMapHide(std::chrono::nanoseconds delay) {
    // Only the latest request counts. Even a zero delay goes through the main queue, so the fade
    // starts after the current call has finished.
    if (miniMapHide_) miniMapHide_->cancel();
    std::weak_ptr<PreviewWindowController> weak = weak_from_this();
    miniMapHide_ = dispatch::MainQueue::shared().asyncAfter(delay, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->miniMapHide_.reset();
        if (self->window_) self->window_->fadeOutMiniMap();
    });
}

// ---- Controls ----

void PreviewWindowController::refreshControls() {
    // Rebuilds the controls from state_, so a choice the phone did not accept is corrected by the
    // next applied status.
    PreviewControls& c = controls_;
    if (state_.digitalZoomAvailable) {
        c.zoomMinimum = DigitalCrop::kMinZoom;
        c.zoomMaximum = DigitalCrop::kMaxZoom;
        c.zoomValue = state_.crop.zoom;
    } else {
        c.zoomMinimum = state_.minZoom;
        // std::clamp below is undefined when its bounds are reversed. With a minimum of 1 and a
        // reported maximum of 0.5, both bounds become 1.
        c.zoomMaximum = std::max(state_.maxZoom, state_.minZoom);
        c.zoomValue = state_.currentZoom;
    }
    c.zoomValue = std::clamp(c.zoomValue, c.zoomMinimum, c.zoomMaximum);
    c.zoomLabel = zoomText(c.zoomValue);
    c.aeafLocked = state_.aeafLocked;
    c.facingText = "Facing: " + capitalised(state_.facing);

    c.lenses.labels.clear();
    c.lenses.selected = -1;
    // Lenses are matched by id but labelled by name, which picker() cannot do; the rule of the
    // first match is the same.
    for (size_t i = 0; i < state_.lenses.size(); ++i) {
        c.lenses.labels.push_back(state_.lenses[i].name);
        if (c.lenses.selected < 0 && !state_.selectedLensID.empty() &&
            state_.lenses[i].id == state_.selectedLensID)
            c.lenses.selected = int(i);
    }
    // A single lens offers no choice, so the picker is hidden.
    c.lenses.visible = state_.lenses.size() >= 2;
    c.flipFollowsLensPicker = c.lenses.visible;

    // One non-empty list is enough to show the row and the taller bar; each picker is still hidden
    // when its own list is empty.
    const bool formatContent = !state_.resolutions.empty() || !state_.frameRates.empty();
    c.resolutions = picker(
        state_.resolutions, state_.selectedResolution, [](const std::string& s) { return s; },
        formatContent && !state_.resolutions.empty());
    c.frameRates = picker(
        state_.frameRates, state_.selectedFrameRate, [](const std::string& s) { return s + kFpsSuffix; },
        formatContent && !state_.frameRates.empty());
    c.formatRowVisible = formatContent;
    c.barHeight = formatContent ? PreviewControls::kBarHeightWithFormats : PreviewControls::kBarHeight;
    render();
}

// While connected the status text is left alone, so the earlier text remains until a picture,
// gesture or action replaces it.
void PreviewWindowController::updateEnabledState() {
    controls_.controlsEnabled = isConnected_;
    controls_.reconnectingBadgeVisible = isReconnecting_;
    if (!isConnected_) statusText_ = isReconnecting_ ? "Reconnecting…" : "Not connected";
    render();
}

// Starts the hold that presentPicture() and setStreamStatistics() respect. setStatus() alone
// starts none.
void PreviewWindowController::setGestureStatus(std::string text) {
    gestureStatusUntil_ = now() + kGestureStatusHold;
    setStatus(std::move(text));
}

void PreviewWindowController::setStatus(std::string text) {
    statusText_ = std::move(text);
    render();
}

void PreviewWindowController::render() {
    // Copied before the window test, so controls() is current even without a window.
    controls_.statusText = statusText_;
    if (!window_) return;
    // The former value is put back, not false: a render() nested inside another must not lift the
    // outer one's suppression.
    const bool was = suppressCallbacks_;
    suppressCallbacks_ = true;
    window_->showControls(controls_);
    suppressCallbacks_ = was;
}

// ---- Control actions ----

void PreviewWindowController::zoomChanged(double value, bool released) {
    if (suppressCallbacks_) return;
    applyZoom(value, released);
}

void PreviewWindowController::lockToggled(bool on) {
    if (suppressCallbacks_) return;
    state_.aeafLocked = on;
    controls_.aeafLocked = on;
    send(CameraCommand::setAEAFLock(on));
}

void PreviewWindowController::flipCamera() {
    if (suppressCallbacks_) return;
    // No hold is started, so the next picture's line may replace this text at once.
    setStatus("Sending flipCamera…");
    send(CameraCommand::flipCamera());
}

void PreviewWindowController::resetZoom() {
    if (suppressCallbacks_) return;
    send(CameraCommand::resetZoom());
    if (state_.digitalZoomAvailable) {
        cancelPendingCropSend();
        state_.crop = DigitalCrop::identity();
        // Counts as a local edit, so a zoomed crop the phone still reports does not undo the
        // reset.
        lastLocalCropEdit_ = now();
        send(CameraCommand::resetDigitalCrop());
        if (window_) window_->setMiniMapCrop(state_.crop);
        updateThumbWanted();
        scheduleMiniMapHide(std::chrono::nanoseconds::zero());
    }
    refreshControls();
}

// `index` refers to the order in which refreshControls() listed the lenses. Values outside it,
// such as -1 for no selection, are ignored. The choice is recorded at once, so picking the same
// lens again sends nothing.
void PreviewWindowController::lensChanged(int index) {
    if (suppressCallbacks_) return;
    if (index < 0 || size_t(index) >= state_.lenses.size()) return;
    const std::string& id = state_.lenses[size_t(index)].id;
    if (id == state_.selectedLensID) return;
    state_.selectedLensID = id;
    controls_.lenses.selected = index;
    send(CameraCommand::selectLens(id));
}

void PreviewWindowController::resolutionChanged(int index) {
    if (suppressCallbacks_) return;
    if (index < 0 || size_t(index) >= state_.resolutions.size()) return;
    // The entry is both label and value, so it is sent exactly as the phone listed it.
    const std::string& label = state_.resolutions[size_t(index)];
    if (label == state_.selectedResolution) return;
    state_.selectedResolution = label;
    controls_.resolutions.selected = index;
    send(CameraCommand::setResolution(label));
}

void PreviewWindowController::frameRateChanged(int index) {
    if (suppressCallbacks_) return;
    if (index < 0 || size_t(index) >= state_.frameRates.size()) return;
    const std::string& label = state_.frameRates[size_t(index)];
    if (label == state_.selectedFrameRate) return;
    state_.selectedFrameRate = label;
    controls_.frameRates.selected = index;
    send(CameraCommand::setFrameRate(label));
}

void PreviewWindowController::alwaysOnTopToggled(bool on) { setAlwaysOnTop(on); }

// ---- Pictures (from the feed, main queue) ----

void PreviewWindowController::presentPicture(std::shared_ptr<const media::PixelBuffer> picture, int width,
                                             int height) {
    // While reconnecting, a late picture is still shown, but the status line and the stored size
    // stay as they are. Once the fallback has run, pictures are dropped.
    if (!window_) return;
    if (isConnected_ || isReconnecting_) window_->showPicture(std::move(picture));
    if (isConnected_) {
        // Stored before the hold is checked, so figures arriving later describe the newest
        // picture.
        lastPictureWidth_ = width;
        lastPictureHeight_ = height;
        std::string text = decodeStatusText(width, height);
        // A focus or lock text stays readable a while before the picture's line replaces it.
        if (gestureStatusUntil_ && now() < *gestureStatusUntil_) return;
        // Clearing the expired hold also lets setStreamStatistics() update the line again.
        // Comparing the text first avoids a render for each picture of a steady stream.
        gestureStatusUntil_.reset();
        if (text != statusText_) setStatus(std::move(text));
    }
}

} // namespace qv::ui
