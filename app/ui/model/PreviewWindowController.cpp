#include "app/ui/model/PreviewWindowController.h"

#include "platform/dispatch/MainQueue.h"
#include "platform/dispatch/WorkItem.h"
#include "platform/sys/Timing.h"

namespace qv::ui {

std::shared_ptr<PreviewWindowController> PreviewWindowController::create() {
    return std::shared_ptr<PreviewWindowController>(new PreviewWindowController());
}

void PreviewWindowController::setTitle(std::string title) { title_ = std::move(title); }

void PreviewWindowController::send(const CameraCommand& command) {
    if (onCommand) onCommand(command);
}

void PreviewWindowController::setConnected(bool connected) {
    isConnected_ = connected;
    if (reconnectFallbackWork_) {
        reconnectFallbackWork_->cancel();
        reconnectFallbackWork_.reset();
    }
    if (connected) {
        isReconnecting_ = false;
        send(CameraCommand::getStatus());
    } else {
        bool hasPicture;
        {
            std::lock_guard guard(frameLock_);
            hasPicture = hasPicture_;
        }
        if (hasPicture) {
            isReconnecting_ = true;
            statusText_ = "Reconnecting…";
            std::weak_ptr<PreviewWindowController> weak = weak_from_this();
            reconnectFallbackWork_ =
                dispatch::MainQueue::shared().asyncAfter(sys::Timing::scaled(kReconnectFallback), [weak] {
                    auto self = weak.lock();
                    if (!self || self->isConnected_) return;
                    self->reconnectFallbackWork_.reset();
                    self->resetToDisconnected();
                });
        } else {
            resetToDisconnected();
        }
    }
    if (onControlsChanged) onControlsChanged();
}

void PreviewWindowController::resetToDisconnected() {
    isReconnecting_ = false;
    state_.resetToDisconnected();
    {
        std::lock_guard guard(frameLock_);
        hasPicture_ = false;
    }
    statusText_ = "Not connected";
    refreshControls();
}

void PreviewWindowController::applyStatus(std::string_view payload) {
    auto outcome = state_.applyStatus(payload);
    for (const auto& reply : outcome.replies) send(reply);
    if (outcome.applied) refreshControls();
}

void PreviewWindowController::setDigitalZoomAvailable(bool available) {
    if (!state_.setDigitalZoomAvailable(available)) return;
    refreshControls();
}

void PreviewWindowController::applyPhoneCrop(const DigitalCrop& crop) {
    if (std::chrono::steady_clock::now() - lastLocalCropEdit_ <= kLocalEditGrace) return;
    if (crop == state_.crop) return;
    state_.crop = crop;
    refreshControls();
}

void PreviewWindowController::setCropFromUser(const DigitalCrop& crop) {
    lastLocalCropEdit_ = std::chrono::steady_clock::now();
    state_.crop = crop.clamped();
    if (onDigitalCrop) onDigitalCrop(state_.crop);
    refreshControls();
}

void PreviewWindowController::refreshControls() {
    if (onControlsChanged) onControlsChanged();
}

void PreviewWindowController::displayFrame(const std::shared_ptr<media::PixelBuffer>& frame) {
    if (!frame) return;
    auto now = std::chrono::steady_clock::now();
    std::lock_guard guard(frameLock_);
    if (hasPicture_ && now - lastFrameAt_ < kMinDisplayInterval) return;
    lastFrameAt_ = now;
    hasPicture_ = true;
    displayedFrames_.fetch_add(1, std::memory_order_relaxed);
}

} // namespace qv::ui
