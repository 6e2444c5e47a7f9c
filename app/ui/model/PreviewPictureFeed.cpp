/*
 * Thins decoded frames to display slots, scales the survivors on the calling thread and posts the
 * results to the main queue. displayFrame() checks the slot first and the showing flag next, so a
 * dropped or unseen frame costs no conversion. convert() does the pixel work for both picture and
 * thumbnail, and handOver() merges pictures the main queue has not yet taken. frameLock_ is taken
 * before pendingLock_, and the posted task takes only the latter; keep that order.
 */
#include "app/ui/model/PreviewPictureFeed.h"

#include "platform/dispatch/MainQueue.h"
#include "platform/media/FourCC.h"

#include <algorithm>
#include <cmath>

namespace qv::ui {

std::shared_ptr<PreviewPictureFeed> PreviewPictureFeed::create(std::shared_ptr<dispatch::TimeSource> time) {
    // The constructor is private, which rules out make_shared. The feed must be owned by a
    // shared_ptr because weak_from_this() is used for each hand-over.
    return std::shared_ptr<PreviewPictureFeed>(new PreviewPictureFeed(std::move(time)));
}

PreviewPictureFeed::PreviewPictureFeed(std::shared_ptr<dispatch::TimeSource> time)
    : time_(dispatch::TimeSource::orSystem(std::move(time))) {
    transfer_.setForDisplay(true);
    thumbnailTransfer_.setForDisplay(true);
}

void PreviewPictureFeed::fitInto(int w, int h, int maxW, int maxH, int& outW, int& outH) {
    // The 1.0 prevents enlarging, and the max calls avoid division by zero and empty results. 1920
    // x 1080 into 960 x 540 gives a scale of 0.5.
    const double scale = std::min({1.0, double(maxW) / std::max(1, w), double(maxH) / std::max(1, h)});
    outW = std::max(1, int(std::lround(w * scale)));
    outH = std::max(1, int(std::lround(h * scale)));
}

void PreviewPictureFeed::setDisplayPixelSize(int width, int height) {
    // Negative sizes become 0, and displayFrame() replaces both dimensions with the defaults if
    // either is 0.
    displayWidth_.store(std::max(0, width));
    displayHeight_.store(std::max(0, height));
}

std::shared_ptr<const media::PixelBuffer>
PreviewPictureFeed::convert(const media::PixelBuffer& frame, int width, int height, media::PixelTransfer& transfer,
                            std::shared_ptr<media::PixelBufferPool>& pool) {
    // The pool belongs to the caller's slot and is rebuilt only when the output size changes, for
    // example after a window resize.
    if (!pool || pool->attributes().width != width || pool->attributes().height != height) {
        auto made = media::PixelBufferPool::create({width, height, media::kPixelFormatBGRA, false});
        if (!made.ok()) return nullptr;
        pool = made.value();
    }
    auto buffer = pool->createPixelBuffer();
    if (!buffer.ok()) return nullptr;
    auto picture = buffer.value();
    if (transfer.transfer(frame, *picture) != media::status::ok) return nullptr;
    return picture;
}

void PreviewPictureFeed::displayFrame(const std::shared_ptr<media::PixelBuffer>& frame) {
    if (!frame) return;
    std::lock_guard guard(frameLock_);
    // A picture goes on when its 1/30 s slot has come, give or take a quarter slot (a 60 fps
    // stream's every other picture arrives a hair early or late); a missed slot is not made up.
    const auto now = time_->now();
    const auto slack = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kMinDisplayInterval) / 4;
    // The slack is about 8.3 ms. At 60 fps after a picture at 0, the one at 16.7 ms is dropped (25
    // < 33.3) and the one at 33.3 ms passes.
    if (anyFrameShown_ && now + slack < nextFrameAt_) return;
    // The first term keeps a steady grid despite early arrivals; the second restarts it after a
    // gap. If the slot was due at 66.7 ms and a picture comes at 200, the next is due at 225.
    nextFrameAt_ = anyFrameShown_ ? std::max(nextFrameAt_ + kMinDisplayInterval, now + kMinDisplayInterval - slack)
                                  : now + kMinDisplayInterval;
    anyFrameShown_ = true;
    displayedFrames_.fetch_add(1, std::memory_order_relaxed);
    if (!showing_.load()) return;

    int maxW = displayWidth_.load();
    int maxH = displayHeight_.load();
    if (maxW <= 0 || maxH <= 0) {
        maxW = kDefaultDisplayWidth;
        maxH = kDefaultDisplayHeight;
    }
    int w = 0, h = 0;
    fitInto(frame->width(), frame->height(), maxW, maxH, w, h);
    auto picture = convert(*frame, w, h, transfer_, picturePool_);
    if (!picture) return; // skipped silently; the status keeps its text

    std::weak_ptr<PreviewPictureFeed> weak = weak_from_this();
    if (thumbWanted_.load() && now - lastThumbAt_ > kThumbnailInterval) {
        // Stamped before converting, so a failed thumbnail also waits out the interval.
        lastThumbAt_ = now;
        int tw = 0, th = 0;
        fitInto(frame->width(), frame->height(), kThumbnailWidth, kThumbnailWidth * 4, tw, th);
        // Made from the already reduced picture, but sized by the decoded frame: 320 x 180 for
        // 1920 x 1080. It has to come before the hand-over, which moves the picture away.
        if (auto thumbnail = convert(*picture, tw, th, thumbnailTransfer_, thumbnailPool_)) {
            dispatch::MainQueue::shared().async([weak, thumbnail] {
                auto self = weak.lock();
                if (self && self->onThumbnail) self->onThumbnail(thumbnail);
            });
        }
    }
    handOver(std::move(picture), frame->width(), frame->height());
}

void PreviewPictureFeed::handOver(std::shared_ptr<const media::PixelBuffer> picture, int width, int height) {
    {
        std::lock_guard pendingGuard(pendingLock_);
        pendingPicture_ = std::move(picture);
        pendingWidth_ = width;
        pendingHeight_ = height;
        // If A, B and C arrive before the main queue runs, one task delivers C.
        if (pendingPosted_) return; // the waiting hand-over takes the newer picture
        pendingPosted_ = true;
    }
    std::weak_ptr<PreviewPictureFeed> weak = weak_from_this();
    dispatch::MainQueue::shared().async([weak] {
        auto self = weak.lock();
        if (!self) return;
        std::shared_ptr<const media::PixelBuffer> newest;
        int w = 0, h = 0;
        {
            std::lock_guard pendingGuard(self->pendingLock_);
            newest = std::move(self->pendingPicture_);
            w = self->pendingWidth_;
            h = self->pendingHeight_;
            // Cleared under the same lock that takes the picture; otherwise a picture arriving in
            // between could be stored with no task left to deliver it.
            self->pendingPosted_ = false;
        }
        // Called after the lock is released, so a slow callback does not hold up handOver(). The
        // strong self keeps the feed alive meanwhile.
        if (newest && self->onPicture) self->onPicture(std::move(newest), w, h);
    });
}

} // namespace qv::ui
