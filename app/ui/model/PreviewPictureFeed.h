#pragma once

#include "platform/dispatch/TimeSource.h"
#include "platform/media/PixelBuffer.h"
#include "platform/media/PixelBufferPool.h"
#include "platform/media/PixelTransfer.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace qv::ui {

// The decoder's side of a preview window: takes every decoded picture, lets one through per
// 1/30 s slot, converts it once to a 'BGRA' picture no larger than the window's picture area
// (never larger than the picture itself), now and then also to a small thumbnail for the crop
// map, and hands the newest picture to the main queue, at most one waiting there at a time.
//
// Threads: displayFrame runs on the decoder's output thread (one caller at a time;
// frameLock_ keeps a second one out) and alone touches the pacing and conversion state.
// setShowing, setDisplayPixelSize and setThumbnailWanted may be called from any thread (in
// practice the main one): they are atomics. onPicture and onThumbnail are set on the main
// thread before frames arrive and are called on the main queue only; the hand-over holds the
// feed weakly, so a feed that is gone calls nothing.
class PreviewPictureFeed : public std::enable_shared_from_this<PreviewPictureFeed> {
public:
    // One picture is shown per slot of this length at most (30 a second).
    static constexpr std::chrono::microseconds kMinDisplayInterval{33333};
    // The crop map's thumbnail is made at most this often, this wide.
    static constexpr std::chrono::milliseconds kThumbnailInterval{500};
    static constexpr int kThumbnailWidth = 320;
    // The picture area assumed until the window tells its own.
    static constexpr int kDefaultDisplayWidth = 960;
    static constexpr int kDefaultDisplayHeight = 540;

    // `time`: the pacing clock; the system's when null.
    static std::shared_ptr<PreviewPictureFeed> create(std::shared_ptr<dispatch::TimeSource> time = nullptr);

    // Main queue: the newest picture and the size of the decoded picture it was made from.
    std::function<void(std::shared_ptr<const media::PixelBuffer> picture, int width, int height)> onPicture;
    // Main queue: a new crop-map thumbnail.
    std::function<void(std::shared_ptr<const media::PixelBuffer> thumbnail)> onThumbnail;

    // Pictures are converted only while a window exists to show them.
    void setShowing(bool showing) { showing_.store(showing); }
    // The largest picture worth converting, in device pixels; 0 × 0 for the default.
    void setDisplayPixelSize(int width, int height);
    // Whether the next frames may refresh the thumbnail (the crop is not zoomed in).
    void setThumbnailWanted(bool wanted) { thumbWanted_.store(wanted); }
    bool thumbnailWanted() const { return thumbWanted_.load(); }

    // Decoder's output thread: a decoded picture. A picture that cannot be converted is skipped.
    void displayFrame(const std::shared_ptr<media::PixelBuffer>& frame);

    // Any thread: pictures let through by the pacing (counted whether or not a window shows them).
    int64_t displayedFrames() const { return displayedFrames_.load(std::memory_order_relaxed); }

    // A size that fits w × h into maxW × maxH keeping the aspect ratio, never enlarged.
    static void fitInto(int w, int h, int maxW, int maxH, int& outW, int& outH);

private:
    explicit PreviewPictureFeed(std::shared_ptr<dispatch::TimeSource> time);
    std::shared_ptr<const media::PixelBuffer> convert(const media::PixelBuffer& frame, int width, int height,
                                                      media::PixelTransfer& transfer,
                                                      std::shared_ptr<media::PixelBufferPool>& pool);
    void handOver(std::shared_ptr<const media::PixelBuffer> picture, int width, int height);

    const std::shared_ptr<dispatch::TimeSource> time_;
    std::atomic<bool> showing_{false};
    std::atomic<bool> thumbWanted_{false};
    std::atomic<int> displayWidth_{0};
    std::atomic<int> displayHeight_{0};
    std::atomic<int64_t> displayedFrames_{0};

    // The decoder's output thread, inside displayFrame.
    std::mutex frameLock_;
    std::chrono::steady_clock::time_point nextFrameAt_{};  // guarded by frameLock_
    std::chrono::steady_clock::time_point lastThumbAt_{};  // guarded by frameLock_
    bool anyFrameShown_ = false;                           // guarded by frameLock_
    media::PixelTransfer transfer_;                        // guarded by frameLock_
    media::PixelTransfer thumbnailTransfer_;               // guarded by frameLock_
    std::shared_ptr<media::PixelBufferPool> picturePool_;  // guarded by frameLock_
    std::shared_ptr<media::PixelBufferPool> thumbnailPool_; // guarded by frameLock_

    // At most one picture waits for the main queue: the newest one replaces it.
    std::mutex pendingLock_;
    std::shared_ptr<const media::PixelBuffer> pendingPicture_; // guarded by pendingLock_
    int pendingWidth_ = 0, pendingHeight_ = 0;                 // guarded by pendingLock_
    bool pendingPosted_ = false;                               // guarded by pendingLock_
};

} // namespace qv::ui
