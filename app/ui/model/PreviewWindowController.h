#pragma once

#include "app/ui/model/CameraCommand.h"
#include "app/ui/model/DigitalCrop.h"
#include "app/ui/model/PhoneCameraState.h"
#include "platform/media/PixelBuffer.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace qv::dispatch {
class WorkItem;
}

namespace qv::ui {

// One phone's preview: its connection state as the window shows it, the phone's camera state
// folded from status messages, the digital crop, and the commands the user's actions send.
// Knows no widgets; a window that shows it asks it for its state.
//
// Main thread, except displayFrame (decoder's output thread) and displayedFrames (any thread).
class PreviewWindowController : public std::enable_shared_from_this<PreviewWindowController> {
public:
    // How long a lost stream keeps its last picture ("Reconnecting…") before the controls
    // fall back to "Not connected".
    static constexpr std::chrono::milliseconds kReconnectFallback{3000};
    // Pictures closer together than this are not shown.
    static constexpr std::chrono::microseconds kMinDisplayInterval{33333};
    // Phone crops arriving this soon after a local edit are ignored.
    static constexpr std::chrono::milliseconds kLocalEditGrace{500};

    static std::shared_ptr<PreviewWindowController> create();

    // Sends a command to the phone; set by the owner.
    std::function<void(const CameraCommand&)> onCommand;
    // Sends the digital crop to the phone; set by the owner.
    std::function<void(const DigitalCrop&)> onDigitalCrop;

    const std::string& title() const { return title_; }
    void setTitle(std::string title);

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
    // The phone's own crop, adopted unless the user is editing it.
    void applyPhoneCrop(const DigitalCrop& crop);
    const DigitalCrop& crop() const { return state_.crop; }
    // A crop edited by the user: stored and sent.
    void setCropFromUser(const DigitalCrop& crop);

    // Brings the shown controls in line with the state (lists, selections, crop): tells the
    // window through onControlsChanged.
    void refreshControls();
    // The window's hook for refreshControls and connection changes.
    std::function<void()> onControlsChanged;

    // Decoder's output thread: a decoded picture. Rate-limited to the display interval.
    void displayFrame(const std::shared_ptr<media::PixelBuffer>& frame);
    int64_t displayedFrames() const { return displayedFrames_.load(std::memory_order_relaxed); }

private:
    PreviewWindowController() = default;
    void resetToDisconnected();
    void send(const CameraCommand& command);

    std::string title_ = "Quorvi Preview";
    bool isConnected_ = false;
    bool isReconnecting_ = false;
    std::string statusText_ = "Waiting…";
    PhoneCameraState state_;
    std::shared_ptr<dispatch::WorkItem> reconnectFallbackWork_;
    std::chrono::steady_clock::time_point lastLocalCropEdit_{};

    // Written by displayFrame on the decoder's output thread.
    std::mutex frameLock_;
    std::chrono::steady_clock::time_point lastFrameAt_{};
    bool hasPicture_ = false; // guarded by frameLock_
    std::atomic<int64_t> displayedFrames_{0};
};

} // namespace qv::ui
