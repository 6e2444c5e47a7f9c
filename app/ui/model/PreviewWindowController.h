#pragma once

#include "app/ui/model/CameraCommand.h"
#include "app/ui/model/CropSendThrottle.h"
#include "app/ui/model/DigitalCrop.h"
#include "app/ui/model/PhoneCameraState.h"
#include "app/ui/model/PreviewControls.h"
#include "app/ui/model/PreviewGestures.h"
#include "app/ui/model/PreviewPictureFeed.h"
#include "app/ui/model/PreviewWindowView.h"
#include "platform/dispatch/TimeSource.h"
#include "platform/media/PixelBuffer.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv::dispatch {
class WorkItem;
}
namespace qv::sys {
class UserDefaults;
}

namespace qv::ui {

// One phone's preview window: its connection state (connected, reconnecting, not
// connected), the phone's camera state folded from status messages, the digital crop, the
// commands the user's actions send, and the decoded pictures it shows at most 30 times a
// second. The window itself is a PreviewWindowView built by the installed
// PreviewWindowSystem the first time the controller is shown, then kept (closing only hides
// it); the controller decides everything the window shows (PreviewControls) and receives
// the window's actions and events. Decoded pictures reach it through its picture feed
// (pictureFeed(), fed on the decoder's output thread), which hands it the pictures to show on
// the main queue.
//
// Main thread only.
class PreviewWindowController : public std::enable_shared_from_this<PreviewWindowController> {
public:
    // How long a lost stream keeps its last picture ("Reconnecting…") before the controls
    // fall back to "Not connected".
    static constexpr std::chrono::milliseconds kReconnectFallback{3000};
    // Phone crops arriving this soon after a local edit are ignored.
    static constexpr std::chrono::milliseconds kLocalEditGrace{500};
    // A double click locks focus and exposure this long after it (the phone focuses first).
    static constexpr std::chrono::milliseconds kAEAFLockDelay{600};
    // A focus or lock text stays in the status line this long before the picture's
    // "Decode OK" line replaces it again.
    static constexpr std::chrono::milliseconds kGestureStatusHold{2000};
    // The crop map fades out this long after a gesture ends.
    static constexpr std::chrono::milliseconds kMiniMapLinger{1000};
    // Zoom changes this small or smaller are no change.
    static constexpr double kZoomEpsilon = 0.0005;
    // Steps of the zoom keys and the mouse wheel.
    static constexpr double kCropKeyStep = 0.1;
    static constexpr double kLensKeyStep = 0.05;
    // Each further preview opened together moves this far right and down.
    static constexpr double kCascadeStep = 32;
    static constexpr const char* kDefaultsDomain = "com.lantrel.QuorviMac";
    static constexpr const char* kAlwaysOnTopKey = "PreviewAlwaysOnTop";
    static constexpr const char* kMirroredKey = "PreviewMirrored";

    // `time`: the clock of the reconnect fallback, the crop's timing (the send throttle, the
    // echo window), the status hold and the picture pacing; the system's when null. Delayed
    // work but the reconnect fallback runs on the main queue in real time.
    static std::shared_ptr<PreviewWindowController> create(std::shared_ptr<dispatch::TimeSource> time = nullptr);
    ~PreviewWindowController();

    // Sends a command to the phone; set by the owner.
    std::function<void(const CameraCommand&)> onCommand;
    // Sends the digital crop to the phone; set by the owner.
    std::function<void(const DigitalCrop&)> onDigitalCrop;
    // The keep-on-top state changed (for the menu's item).
    std::function<void(bool)> onAlwaysOnTopChanged;
    // The window became the key window (selection of the phone the menu addresses).
    std::function<void()> onDidBecomeKey;

    const std::string& title() const { return title_; }
    void setTitle(std::string title);

    // Position among the previews opened together: the window opens this many cascade steps
    // right and down of the stored frame (when it is built).
    int cascadeIndex = 0;

    // Builds the window if needed, brings it to the front and makes it key, makes the
    // application a regular one, asks a connected phone for its status, and updates the
    // controls' enabled state.
    void show();
    // Builds the window (once): frame restored or centred, cascaded, keep-on-top applied,
    // controls refreshed. Without an installed window system nothing is built.
    void buildWindow();
    // Orders the window out, if built.
    void hideWindow();
    bool hasWindow() const { return window_ != nullptr; }
    bool isWindowVisible() const { return window_ && window_->isOnScreen(); }
    PreviewWindowView* window() const { return window_.get(); }

    // The phone's stream connected or disconnected. Connecting asks the phone for its status;
    // losing it with a picture shown keeps the picture, marked reconnecting, for
    // kReconnectFallback before resetting to "no phone".
    void setConnected(bool connected);
    bool isConnected() const { return isConnected_; }
    bool isReconnecting() const { return isReconnecting_; }
    const std::string& statusText() const { return statusText_; }

    // A status message from the phone; commands the model wants sent back go to onCommand.
    void applyStatus(std::string_view payload);
    const PhoneCameraState& cameraState() const { return state_; }

    bool digitalZoomAvailable() const { return state_.digitalZoomAvailable; }
    void setDigitalZoomAvailable(bool available);
    // The phone's own crop (echoed in its status), adopted unless the user is panning or
    // edited the crop locally within kLocalEditGrace.
    void applyPhoneCrop(const DigitalCrop& crop);
    const DigitalCrop& crop() const { return state_.crop; }
    bool isPanning() const { return isPanning_; }

    // Gestures over the picture, from the overlay. In digital crop mode they edit the crop,
    // which goes to onDigitalCrop at most once per CropSendThrottle::kInterval while they run
    // and always with its final value; in lens mode they drive "setZoom".
    //
    // Whether a drag pans: digital crop mode and zoomed in.
    bool canPan() const;
    // A click at `point` of the displayed picture (normalised within it): "setFocusPoint" at
    // the full-frame point under it; a second click (clickCount 2 or more) also locks focus
    // and exposure kAEAFLockDelay later, unless another click or a lost stream comes first.
    void handleClick(NormalPoint point, int clickCount);
    // A drag of (dx, dy) points (y downwards) since the last one.
    void handlePan(double dx, double dy, PanPhase phase);
    // A scroll with the point under the cursor when it is over the picture (normalised
    // within it): a trackpad pans the crop, a mouse wheel zooms around the cursor.
    void handleScroll(const ScrollInput& event, std::optional<NormalPoint> point);
    // A pinch: the zoom times `factor`.
    void handleMagnify(double factor);
    // A key pressed while the window is active: "+" / "=" zoom in, "-" / "_" out (keypad
    // too). Returns whether it was consumed.
    bool handleZoomKey(const ZoomKeyInput& key);

    // Stores "PreviewAlwaysOnTop", floats the window (or not), sets the checkbox, tells
    // onAlwaysOnTopChanged.
    void setAlwaysOnTop(bool onTop);
    bool alwaysOnTop() const { return controls_.alwaysOnTop; }
    // "PreviewAlwaysOnTop" as stored (false when never stored).
    static bool storedAlwaysOnTop();

    // Brings the controls in line with the state; while it runs, control actions are ignored.
    void refreshControls();
    // Enables the phone's controls exactly while connected, and says why they are not.
    void updateEnabledState();
    // What the controls show now.
    const PreviewControls& controls() const { return controls_; }
    bool suppressingCallbacks() const { return suppressCallbacks_; }

    // Control actions, called by the window. Each does nothing while the controller itself
    // moves the controls, except alwaysOnTopToggled.
    void zoomChanged(double value, bool released);
    void lockToggled(bool on);
    void flipCamera();
    void resetZoom();
    void lensChanged(int index);
    void resolutionChanged(int index);
    void frameRateChanged(int index);
    void alwaysOnTopToggled(bool on);

    // Window events, called by the window.
    void windowWillClose();
    void windowDidBecomeKey();
    void windowDidMove();
    void windowDidResize();
    // The largest picture worth converting for the window now, in device pixels (the
    // picture area times the screen's scale); 0 × 0 until the window tells.
    void setDisplayPixelSize(int width, int height);

    // Where the decoder's output thread hands its pictures (PreviewPictureFeed); the pictures
    // it lets through come back to this controller on the main queue.
    PreviewPictureFeed& pictureFeed() const { return *feed_; }
    const std::shared_ptr<PreviewPictureFeed>& sharedPictureFeed() const { return feed_; }

    // The stream's figures for the status line: frames received per second and frames lost
    // on the way (not decoded or not delivered), as the owner counts them.
    void setStreamStatistics(int receivedFPS, int64_t droppedFrames);
    // "Decode OK — W×H", then " · N fps · M dropped" once figures are known.
    std::string decodeStatusText(int width, int height) const;

    // The preview shown mirrored (left and right swapped); the phone's picture and the
    // virtual camera stay as they are. Stored as "PreviewMirrored".
    void setMirrored(bool mirrored);
    bool mirrored() const { return controls_.mirrored; }
    static bool storedMirrored();
    void mirrorToggled(bool on);

    // "%.2f×" below 10, "%.1f×" from 10 on.
    static std::string zoomText(double value);
    // "back camera" → "Back Camera".
    static std::string capitalised(const std::string& text);

private:
    explicit PreviewWindowController(std::shared_ptr<dispatch::TimeSource> time);
    std::chrono::steady_clock::time_point now() const;
    void applyZoom(double value, bool force);
    void cropDidChange(bool force);
    void cancelPendingCropSend();
    void updateThumbWanted();
    void showMiniMap();
    void scheduleMiniMapHide(std::chrono::nanoseconds delay);
    void showZoomValue(double value);
    void resetToDisconnected();
    void send(const CameraCommand& command);
    void render();
    void setStatus(std::string text);
    void setGestureStatus(std::string text);
    void saveFrame();
    void presentPicture(std::shared_ptr<const media::PixelBuffer> picture, int width, int height);
    std::shared_ptr<sys::UserDefaults> defaults() const;

    const std::shared_ptr<dispatch::TimeSource> time_;
    std::string title_ = "Quorvi Preview";
    std::unique_ptr<PreviewWindowView> window_;
    bool isConnected_ = false;
    bool isReconnecting_ = false;
    bool suppressCallbacks_ = false;
    std::string statusText_ = "Waiting…";
    PhoneCameraState state_;
    PreviewControls controls_;
    std::shared_ptr<dispatch::WorkItem> reconnectFallbackWork_;

    // The crop's editing (main thread).
    CropSendThrottle cropThrottle_;
    std::shared_ptr<dispatch::WorkItem> pendingCropSend_;
    std::optional<std::chrono::steady_clock::time_point> lastLocalCropEdit_;
    bool isPanning_ = false;
    std::optional<std::chrono::steady_clock::time_point> gestureStatusUntil_;
    std::shared_ptr<dispatch::WorkItem> miniMapHide_;
    std::shared_ptr<dispatch::WorkItem> pendingAEAFLock_;

    bool previewBuilt_ = false;
    std::optional<int> receivedFPS_;
    int64_t droppedFrames_ = 0;
    int lastPictureWidth_ = 0, lastPictureHeight_ = 0;

    // The decoder's side (its own threads' state lives there).
    std::shared_ptr<PreviewPictureFeed> feed_;
};

} // namespace qv::ui
