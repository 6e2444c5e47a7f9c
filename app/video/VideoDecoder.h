#pragma once

#include "app/video/ParameterSets.h"
#include "app/video/VideoDecoderDelegate.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/dispatch/TimeSource.h"
#include "platform/media/DecompressionSession.h"
#include "platform/media/FormatDescription.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace qv::video {

// Turns one phone's H.264 or HEVC stream into '420v' pixel buffers.
//
// Input comes as Annex B byte streams: configuration messages with the parameter sets
// (handleConfig) and access units with a millisecond timestamp (decode). The decoder keeps
// the parameter sets, builds a format description and a decompression session from them and
// decodes each access unit on its serial queue "com.lantrel.decoder". Decoded pictures go
// to the delegate before the decoding of their access unit finishes.
//
// Back-pressure: when 8 access units wait, it drops everything up to the next key frame
// (a key frame is dropped too while more than 15 wait) and asks for a key frame through
// onKeyframeNeeded, at most once per 0.5 s. Dropping is the last resort: while the session
// is catching up (more decoding threads on their way at the next key frame, or just come),
// up to 90 access units may wait instead, and the decoder asks for that key frame at once.
//
// Threads: handleConfig, decode and reset may be called from any thread; session, format
// and parameter-set work runs on the queue; width/height and didChangeSize belong to the
// main thread. The counters may be read from any thread.
class VideoDecoder : public std::enable_shared_from_this<VideoDecoder> {
public:
    // Pending access units at which dropping starts, and above which key frames drop too.
    static constexpr int kMaxPendingFrames = 8;
    static constexpr int kMaxPendingForKeyFrame = 15;
    static constexpr int kMaxPendingWhileCatchingUp = 90;
    static constexpr std::chrono::milliseconds kKeyframeRequestInterval{500};

    // When the session takes more threads (the product keeps the defaults).
    struct Threading {
        double moreThreadsAboveDecodeShare = 0.75; // of the frame interval, one thread's CPU time
        int cpus = 0;                              // 0: those the process may run on
    };

    // `time`: the clock the spacing of key-frame requests reads; the system's when null.
    static std::shared_ptr<VideoDecoder> create(std::shared_ptr<dispatch::TimeSource> time = nullptr);
    static std::shared_ptr<VideoDecoder> create(std::shared_ptr<dispatch::TimeSource> time, Threading threading);
    ~VideoDecoder();
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;

    // The receiver of pictures and size changes, held weakly. Any thread.
    void setDelegate(std::weak_ptr<VideoDecoderDelegate> delegate);

    // Asks the phone for a key frame. Set once, before the first decode(); called on the
    // thread that called decode(), with no lock held. The owner captures itself weakly.
    std::function<void()> onKeyframeNeeded;

    // A configuration message (Annex B parameter sets) for H.264 (`hevc` false) or HEVC.
    // Returns at once; the configuration is applied on the queue.
    void handleConfig(std::vector<uint8_t> config, bool hevc);

    // One access unit (Annex B). Applies the back-pressure rule at once on the calling
    // thread (`hevc` only serves to recognise key frames), then decodes on the queue with the
    // codec of the stored parameter sets.
    void decode(std::vector<uint8_t> accessUnit, uint32_t timestampMs, bool hevc);

    // Forgets the parameter sets and the session (on the queue), then sets width and height
    // to 0 on the main thread without notifying the delegate. Access units handed to decode()
    // before the call belong to the finished stream: from the moment reset() returns, none of
    // them is decoded or delivered any more. Counters and back-pressure state are kept.
    void reset();

    // Size of the current format; 0 until known. Main thread only.
    int width() const { return width_; }
    int height() const { return height_; }

    // Statistics, readable from any thread.
    int64_t decodedCount() const { return decodedCount_.load(std::memory_order_relaxed); }
    int64_t decodeErrorCount() const { return decodeErrorCount_.load(std::memory_order_relaxed); }
    int64_t noSessionDrops() const { return noSessionDrops_.load(std::memory_order_relaxed); }
    int64_t backpressureDrops() const { return backpressureDrops_.load(std::memory_order_relaxed); }
    int pendingFrames() const;
    bool awaitingIDR() const;
    // Whether the session is catching up with more threads (see Back-pressure).
    bool catchingUp() const { return catchingUp_.load(std::memory_order_acquire); }

    // The decoder's serial queue (tests and owners may sync on it).
    const std::shared_ptr<dispatch::SerialQueue>& queue() const { return queue_; }

private:
    VideoDecoder(std::shared_ptr<dispatch::TimeSource> time, Threading threading);

    // On queue_.
    void applyConfig(const std::vector<uint8_t>& config, bool hevc);
    void rebuildSession();
    void tearDownSession();
    void decodeAccessUnit(const std::vector<uint8_t>& accessUnit, uint32_t timestampMs, uint64_t epoch);
    void handleOutput(media::Status status, std::shared_ptr<media::PixelBuffer> frame, media::CMTime pts,
                      uint32_t timestampMs, uint64_t epoch);
    // After a sample: the session's threading state for decode() and the log.
    void noteThreading(std::pair<media::DecoderThreading::Mode, int> before);
    // On the main thread.
    void applySize(int width, int height);

    std::shared_ptr<VideoDecoderDelegate> delegate() const;

    const std::shared_ptr<dispatch::TimeSource> time_;
    const Threading threading_;

    mutable std::mutex delegateLock_;
    std::weak_ptr<VideoDecoderDelegate> delegate_; // guarded by delegateLock_

    // Owned by queue_.
    std::unique_ptr<media::DecompressionSession> session_;
    media::FormatDescription::Ptr formatDescription_;
    ParameterSets parameterSets_;
    bool hevc_ = false;

    std::atomic<int64_t> decodedCount_{0};
    std::atomic<int64_t> decodeErrorCount_{0};
    std::atomic<int64_t> noSessionDrops_{0};

    // Raised by every reset(); an access unit carries the value it was submitted under.
    std::atomic<uint64_t> epoch_{0};

    // Main thread.
    int width_ = 0;
    int height_ = 0;

    // pendingLock_ guards these four (backpressureDrops_ is also read without it).
    mutable std::mutex pendingLock_;
    int pendingFrames_ = 0;
    bool awaitingIDR_ = false;
    std::optional<dispatch::TimeSource::TimePoint> lastKeyframeRequest_;
    std::atomic<int64_t> backpressureDrops_{0};
    // Set on the queue from the session after each access unit.
    std::atomic<bool> catchingUp_{false};
    std::atomic<bool> keyframeForThreads_{false}; // the session waits for a key frame to switch
    bool keyframeForThreadsAsked_ = false;         // queue: asked for the current wait already

    std::shared_ptr<dispatch::SerialQueue> queue_;
};

} // namespace qv::video
