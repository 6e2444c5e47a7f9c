/*
 * Turns a stream of H.264 or HEVC access units into pictures for a delegate. Work is split by
 * thread: decode admits or drops a unit on the caller's thread under pendingLock_, the serial
 * queue_ owns the parameter sets, format description and session, and the main queue updates the
 * size. A configuration has to build a session before units can be decoded; until then they are
 * counted and dropped. Each unit carries the epoch it was queued in, and reset advances epoch_ so
 * that older units and pictures are discarded.
 */
#include "app/video/VideoDecoder.h"

#include "app/AppLog.h"
#include "app/video/AnnexB.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/io/ByteOrder.h"
#include "platform/media/BlockBuffer.h"
#include "platform/media/SampleBuffer.h"

#include <array>
#include <chrono>
#include <optional>
#include <string>

namespace qv::video {

namespace {

void logLine(const std::string& line) {
    appLog().standard(line);
}

std::string statusText(media::Status s) {
    return std::to_string(s);
}

} // namespace

std::shared_ptr<VideoDecoder> VideoDecoder::create(std::shared_ptr<dispatch::TimeSource> time) {
    return create(std::move(time), Threading{});
}

// Queued tasks rely on weak_from_this, which is empty unless a shared_ptr owns the object, so
// decoders have to be made here.
std::shared_ptr<VideoDecoder> VideoDecoder::create(std::shared_ptr<dispatch::TimeSource> time, Threading threading) {
    return std::shared_ptr<VideoDecoder>(new VideoDecoder(std::move(time), threading));
}

VideoDecoder::VideoDecoder(std::shared_ptr<dispatch::TimeSource> time, Threading threading)
    : time_(dispatch::TimeSource::orSystem(std::move(time))), threading_(threading),
      queue_(dispatch::SerialQueue::create("com.lantrel.decoder", dispatch::QoS::standard)) {}

// Nothing needs to be cancelled: queued tasks hold weak pointers and do nothing once the decoder
// is gone. A running task can hold the last reference, so destruction may happen on queue_.
VideoDecoder::~VideoDecoder() = default;

void VideoDecoder::setDelegate(std::weak_ptr<VideoDecoderDelegate> delegate) {
    std::lock_guard lock(delegateLock_);
    delegate_ = std::move(delegate);
}

// Returns a strong reference, so the delegate survives the call made on it, and that call runs
// without delegateLock_ held.
std::shared_ptr<VideoDecoderDelegate> VideoDecoder::delegate() const {
    std::lock_guard lock(delegateLock_);
    return delegate_.lock();
}

int VideoDecoder::pendingFrames() const {
    std::lock_guard lock(pendingLock_);
    return pendingFrames_;
}

bool VideoDecoder::awaitingIDR() const {
    std::lock_guard lock(pendingLock_);
    return awaitingIDR_;
}

// MARK: - Configuration (queue)

void VideoDecoder::handleConfig(std::vector<uint8_t> config, bool hevc) {
    queue_->async([weak = weak_from_this(), config = std::move(config), hevc] {
        if (auto self = weak.lock()) self->applyConfig(config, hevc);
    });
}

void VideoDecoder::applyConfig(const std::vector<uint8_t>& config, bool hevc) {
    ParameterSets sets = ParameterSets::pick(AnnexB::split(config), hevc);
    if (hevc && !sets.vps) {
        logLine("QuorviMac: HEVC config missing VPS");
        return;
    }
    if (!sets.sps || !sets.pps) {
        logLine("QuorviMac: config missing SPS/PPS");
        return;
    }
    // A repeated configuration must not interrupt a working session. Without a session the same
    // sets go through again, so an earlier failed build is retried. Incomplete configurations
    // returned above and left the current session running.
    if (sets == parameterSets_ && hevc == hevc_ && session_) return;
    parameterSets_ = std::move(sets);
    hevc_ = hevc;
    rebuildSession();
}

void VideoDecoder::tearDownSession() {
    if (session_) {
        // Frames still in the session are waited for before it is invalidated, so their output
        // handlers are done when it is released.
        session_->waitForAsynchronousFrames();
        session_->invalidate();
        session_.reset();
    }
    formatDescription_.reset();
}

void VideoDecoder::rebuildSession() {
    tearDownSession();
    const ParameterSets& p = parameterSets_;
    if (!p.sps || !p.pps) return;

    auto made = [&] {
        if (hevc_) {
            const std::span<const uint8_t> vps =
                p.vps ? std::span<const uint8_t>(*p.vps) : std::span<const uint8_t>();
            const std::array<std::span<const uint8_t>, 3> sets{vps, *p.sps, *p.pps};
            return media::FormatDescription::createFromHEVCParameterSets(sets, 4);
        }
        const std::array<std::span<const uint8_t>, 2> sets{std::span<const uint8_t>(*p.sps), *p.pps};
        // The 4 has to match the four-byte length that decodeAccessUnit writes before each NAL
        // unit.
        return media::FormatDescription::createFromH264ParameterSets(sets, 4);
    }();
    if (!made) {
        logLine(std::string("QuorviMac: ") + (hevc_ ? "HEVC" : "H.264") + " format description failed (" +
                statusText(made.error()) + ")");
        return;
    }
    formatDescription_ = std::move(made).value();
    const int width = formatDescription_->width();
    const int height = formatDescription_->height();
    // Posted before the session is created, so the size is reported even when creation fails
    // below.
    dispatch::MainQueue::shared().async([weak = weak_from_this(), width, height] {
        if (auto self = weak.lock()) self->applySize(width, height);
    });

    media::DecompressionSession::Attributes attributes;
    attributes.pixelFormat = media::kPixelFormat420v;
    attributes.width = width;
    attributes.height = height;
    attributes.ioSurfaceBacked = true;
    attributes.moreThreadsAboveDecodeShare = threading_.moreThreadsAboveDecodeShare;
    attributes.cpus = threading_.cpus;
    auto session = media::DecompressionSession::create(formatDescription_, attributes);
    if (!session) {
        logLine("QuorviMac: VTDecompressionSessionCreate failed (" + statusText(session.error()) + ")");
        return;
    }
    session_ = std::move(session).value();
    logLine("QuorviMac: decompression session ready " + std::to_string(width) + "x" + std::to_string(height));
}

void VideoDecoder::applySize(int width, int height) {
    // New parameter sets with unchanged dimensions do not notify the delegate.
    if (width == width_ && height == height_) return;
    width_ = width;
    height_ = height;
    if (auto d = delegate()) d->didChangeSize();
}

void VideoDecoder::reset() {
    // Advanced at once on the caller's thread, ahead of the queued teardown: units already waiting
    // on queue_ and pictures still being decoded then fail their epoch check. pendingFrames_ is
    // left alone because each queued unit still counts itself down.
    epoch_.fetch_add(1, std::memory_order_acq_rel);
    queue_->async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        self->tearDownSession();
        self->parameterSets_ = ParameterSets{};
        // Goes through queue_ first, so it lands after any size that an earlier rebuild posted.
        // Zeroing the size makes the next configuration notify the delegate even if its dimensions
        // are the same as before.
        dispatch::MainQueue::shared().async([weak] {
            if (auto self = weak.lock()) {
                self->width_ = 0;
                self->height_ = 0;
            }
        });
    });
}

// MARK: - Access units

void VideoDecoder::decode(std::vector<uint8_t> accessUnit, uint32_t timestampMs, bool hevc) {
    bool requestKeyframe = false;
    std::optional<std::string> behindLine;
    {
        std::unique_lock lock(pendingLock_);
        const bool catchingUp = catchingUp_.load(std::memory_order_acquire);
        const int maxPending = catchingUp ? kMaxPendingWhileCatchingUp : kMaxPendingFrames;
        // After one drop, later units may refer to the lost picture, so they are refused even when
        // the queue has drained; only an accepted key frame clears awaitingIDR_. A key frame has
        // its own limit on pending frames, and the unit is scanned for one only when it would
        // otherwise be refused.
        bool accept = !awaitingIDR_ && pendingFrames_ < maxPending;
        if (!accept && AnnexB::containsKeyFrame(accessUnit, hevc) &&
            pendingFrames_ <= (catchingUp ? kMaxPendingWhileCatchingUp : kMaxPendingForKeyFrame)) {
            awaitingIDR_ = false;
            accept = true;
        }
        if (!accept) {
            // Logged only for the first drop of a gap; the line is written after the lock is
            // released.
            if (!awaitingIDR_)
                behindLine = "QuorviMac: decoder behind (" + std::to_string(pendingFrames_) +
                             " pending) — dropping to next IDR";
            awaitingIDR_ = true;
            backpressureDrops_.fetch_add(1, std::memory_order_relaxed);
            const auto now = time_->now();
            // The first drop asks at once; later ones ask again only after the interval, so a long
            // gap does not send a request per unit.
            if (!lastKeyframeRequest_ || now - *lastKeyframeRequest_ > kKeyframeRequestInterval) {
                lastKeyframeRequest_ = now;
                requestKeyframe = true;
            }
        } else {
            ++pendingFrames_;
            // More threads wait for a key frame: ask for one now rather than at the next one
            // the phone sends on its own.
            if (keyframeForThreads_.exchange(false, std::memory_order_acq_rel)) {
                // This request ignores the interval but restarts it.
                lastKeyframeRequest_ = time_->now();
                requestKeyframe = true;
            }
        }
        if (accept) {
            // Released before the callback, so onKeyframeNeeded may call pendingFrames or
            // awaitingIDR, which take the same lock.
            lock.unlock();
            if (requestKeyframe && onKeyframeNeeded) onKeyframeNeeded();
            const uint64_t epoch = epoch_.load(std::memory_order_acquire);
            queue_->async([weak = weak_from_this(), unit = std::move(accessUnit), timestampMs, epoch] {
                auto self = weak.lock();
                if (!self) return;
                self->decodeAccessUnit(unit, timestampMs, epoch);
                // Runs after every way out of decodeAccessUnit, stale and failed units included; a
                // missed decrement would shrink the room for new units for good.
                std::lock_guard lock(self->pendingLock_);
                --self->pendingFrames_;
            });
            return;
        }
    }
    if (behindLine) logLine(*behindLine);
    if (requestKeyframe && onKeyframeNeeded) onKeyframeNeeded();
}

void VideoDecoder::decodeAccessUnit(const std::vector<uint8_t>& accessUnit, uint32_t timestampMs,
                                    uint64_t epoch) {
    if (epoch != epoch_.load(std::memory_order_acquire)) return; // a stream that has been reset
    if (!session_ || !formatDescription_) {
        noSessionDrops_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const auto units = AnnexB::split(accessUnit);
    if (units.empty()) return;

    // Start codes are replaced by four-byte big-endian lengths. Units of 10 and 200 bytes need 14
    // + 204 = 218 bytes: the second length goes to offset 14 and its data to 18.
    size_t total = 0;
    for (auto u : units)
        total += 4 + u.size();
    auto made = media::BlockBuffer::create(total);
    if (!made) {
        logLine("QuorviMac: CMBlockBufferCreate failed (" + statusText(made.error()) + ")");
        return;
    }
    auto block = std::move(made).value();
    size_t offset = 0;
    for (auto u : units) {
        const auto n = uint32_t(u.size());
        uint8_t length[4];
        io::ByteOrder::storeBigEndian(length, n);
        media::Status s = block->replaceDataBytes(length, offset);
        if (s == media::status::ok) s = block->replaceDataBytes(u, offset + 4);
        if (s != media::status::ok) {
            logLine("QuorviMac: CMBlockBufferReplaceDataBytes failed (" + statusText(s) + ")");
            return;
        }
        offset += 4 + u.size();
    }

    media::SampleTimingInfo timing;
    timing.duration = media::CMTime::invalid();
    timing.presentationTimeStamp = media::CMTime::make(int64_t(timestampMs), 1000);
    timing.decodeTimeStamp = media::CMTime::invalid();
    auto sample = media::SampleBuffer::createReady(block, formatDescription_, timing, total);
    if (!sample) {
        logLine("QuorviMac: CMSampleBufferCreateReady failed (" + statusText(sample.error()) + ")");
        return;
    }

    // This task holds the decoder alive while the session runs; the handler only checks.
    const auto modeBefore = std::pair(session_->threadingMode(), session_->threadCount());
    const media::Status s = session_->decodeFrame(
        *sample.value(), 0,
        [weak = weak_from_this(), timestampMs, epoch](media::Status status,
                                                      std::shared_ptr<media::PixelBuffer> frame, media::CMTime pts) {
            if (auto self = weak.lock()) self->handleOutput(status, std::move(frame), pts, timestampMs, epoch);
        });
    if (s != media::status::ok) {
        const int64_t count = decodeErrorCount_.fetch_add(1, std::memory_order_relaxed) + 1;
        // Logs failures 1, 31, 61 and so on. The count is shared with handleOutput, so failures
        // reported there move it forward too.
        if (count % 30 == 1)
            logLine("QuorviMac: VTDecompressionSessionDecodeFrame failed (" + statusText(s) +
                    ") count=" + std::to_string(count));
    }
    noteThreading(modeBefore);
}

void VideoDecoder::noteThreading(std::pair<media::DecoderThreading::Mode, int> before) {
    if (!session_) {
        catchingUp_.store(false, std::memory_order_release);
        return;
    }
    catchingUp_.store(session_->catchingUp(), std::memory_order_release);
    const bool wants = session_->wantsRandomAccessPicture();
    // Set only when the wish first appears: for false, true, true, false, true it is set at the
    // second and the fifth call. decode clears the flag with the next unit it accepts and sends
    // the request.
    if (wants && !keyframeForThreadsAsked_) keyframeForThreads_.store(true, std::memory_order_release);
    keyframeForThreadsAsked_ = wants;
    const auto mode = session_->threadingMode();
    const int threads = session_->threadCount();
    if (std::pair(mode, threads) != before) {
        if (mode == media::DecoderThreading::Mode::single)
            logLine("QuorviMac: decoder now on one thread");
        else
            logLine("QuorviMac: decoder now on " + std::to_string(threads) +
                    (mode == media::DecoderThreading::Mode::frames ? " frame threads" : " slice threads"));
    }
}

void VideoDecoder::handleOutput(media::Status status, std::shared_ptr<media::PixelBuffer> frame,
                                media::CMTime pts, uint32_t timestampMs, uint64_t epoch) {
    // A picture of a stream reset while it was decoding is stale: the link it came over is gone.
    if (epoch != epoch_.load(std::memory_order_acquire)) return;
    if (status != media::status::ok) {
        const int64_t count = decodeErrorCount_.fetch_add(1, std::memory_order_relaxed) + 1;
        if (count % 30 == 1)
            logLine("QuorviMac: decode error (" + statusText(status) + ") count=" + std::to_string(count));
        return;
    }
    if (!frame) return;
    decodedCount_.fetch_add(1, std::memory_order_relaxed);
    uint32_t ms = timestampMs;
    // The 128-bit product keeps a large pts value from overflowing when multiplied by 1000. A pts
    // of 135000 at timescale 90000 gives 1500 ms; fractions are cut off. An invalid pts falls back
    // to the timestamp passed with the unit.
    if (pts.isValid()) ms = uint32_t(int64_t(__int128(pts.value()) * 1000 / pts.timescale()));
    if (auto d = delegate()) d->didDecodeFrame(std::move(frame), ms);
}

} // namespace qv::video
