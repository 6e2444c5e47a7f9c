/*
 * Feeds video frames into a virtual camera's sink stream and keeps that connection up. A serial
 * queue runs connecting, retries, device changes and the hold timer; push can also send from its
 * caller's thread, so deliveryLock guards the streaming flag, sink queue, last frame and hold.
 * After a link drop the last frame is repeated until live frames return or the limit passes. A
 * failed enqueue or vanished device ends the connection, and a retry or device change makes the
 * next. A control writer streams nothing: it finds its device and publishes the phone list there.
 */
#include "app/feed/CameraSinkWriter.h"

#include "app/feed/FrameDuration.h"
#include "platform/camera/CaptureAuthorization.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/sys/Timing.h"

#include <algorithm>
#include <cstdio>

namespace qv::feed {

using namespace qv::camera;

namespace {

const char* const kSubsystem = "com.lantrel.QuorviMac";
const char* const kCategory = "app";

CMIOObjectPropertyAddress devicesAddress() {
    return {kCMIOHardwarePropertyDevices, kCMIOObjectPropertyScopeGlobal, kCMIOObjectPropertyElementMain};
}

// Non-empty LF-separated records of a phone-list text.
int recordCount(const std::string& text) {
    // Used for the log line only. The records A, empty, B with a trailing newline count as 2,
    // since pieces of no length are skipped.
    int count = 0;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) ++count;
        start = end + 1;
    }
    return count;
}

std::string oneDecimal(double value) {
    // snprintf cuts the text at the buffer's size, so a huge value is shortened and cannot overrun
    // it. 4.96 becomes 5.0.
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

} // namespace

// MARK: - State

std::string CameraSinkWriter::State::statusText() const {
    // Only the failed case uses reason_, which is shown to the user as it stands, so reasons given
    // to State::failed should read well after the prefix.
    switch (kind_) {
    case Kind::idle:
        return "Virtual camera: starting\u2026";
    case Kind::waitingForExtension:
        return "Virtual camera: waiting for extension\u2026";
    case Kind::connecting:
        return "Virtual camera: connecting\u2026";
    case Kind::connected:
        return "Virtual camera: ready";
    case Kind::failed:
        return "Virtual camera: " + reason_;
    }
    return {};
}

std::string CameraSinkWriter::State::description() const {
    switch (kind_) {
    case Kind::idle:
        return "idle";
    case Kind::waitingForExtension:
        return "waitingForExtension";
    case Kind::connecting:
        return "connecting";
    case Kind::connected:
        return "connected";
    case Kind::failed:
        return "failed(\"" + reason_ + "\")";
    }
    return {};
}

// MARK: - Creation

std::shared_ptr<CameraSinkWriter> CameraSinkWriter::create(std::optional<std::string> deviceUID,
                                                           std::string label,
                                                           std::shared_ptr<CMIOHardware> hardware,
                                                           std::shared_ptr<dispatch::TimeSource> time) {
    // A null hardware means the process's shared layer; a null time source is replaced in the
    // constructor.
    if (!hardware) hardware = CMIOHardware::shared();
    return std::shared_ptr<CameraSinkWriter>(
        new CameraSinkWriter(std::move(deviceUID), std::move(label), std::move(hardware), std::move(time)));
}

// The queue's name and the finder are built from the members label_ and logger_, because the label
// parameter has been moved from by then. Members are initialised in the order of their
// declaration, so these two must stay declared before queue_ and finder_.
CameraSinkWriter::CameraSinkWriter(std::optional<std::string> deviceUID, std::string label,
                                   std::shared_ptr<CMIOHardware> hardware,
                                   std::shared_ptr<dispatch::TimeSource> time)
    : deviceUID_(std::move(deviceUID)), label_(std::move(label)), logger_(kSubsystem, kCategory),
      time_(dispatch::TimeSource::orSystem(std::move(time))),
      queue_(
          dispatch::SerialQueue::create("com.lantrel.sinkwriter." + label_, dispatch::QoS::userInteractive)),
      finder_(std::move(hardware), logger_, label_), conformer_(logger_) {}

CameraSinkWriter::~CameraSinkWriter() {
    // Owners stop the writer on its queue first; this only makes sure nothing of it is left
    // registered or running if one did not.
    if (retryTimer_) retryTimer_->cancel();
    if (holdTimer_) holdTimer_->cancel();
    // No lock is needed here: the callbacks hold the writer weakly, and a weak reference can no
    // longer be locked once destruction has begun.
    if (devicesListenerInstalled_ && devicesListenerBlock_)
        finder_.hardware()->removePropertyListenerBlock(kCMIOObjectSystemObject, devicesAddress(), queue_,
                                                        devicesListenerBlock_);
    if (streaming_) finder_.hardware()->deviceStopStream(deviceID_, sinkStreamID_);
}

CameraSinkWriter::State CameraSinkWriter::state() const {
    dispatch::MutexLocker lock(stateLock);
    return state_;
}

void CameraSinkWriter::setState(State state) {
    {
        dispatch::MutexLocker lock(stateLock);
        // An unchanged state is not reported, so retries that set connecting again and again cause
        // no call on the main thread.
        if (state_ == state) return;
        state_ = state;
    }
    // Posted after the lock is released. The callback gets the state of this change, which may
    // already differ from what state() returns when it runs.
    std::weak_ptr<CameraSinkWriter> weak = weak_from_this();
    dispatch::MainQueue::shared().async([weak, state] {
        auto self = weak.lock();
        if (self && self->onStateChange) self->onStateChange(state);
    });
}

// MARK: - Owner calls

void CameraSinkWriter::start() {
    const int status = CaptureAuthorization::statusForVideo();
    logger_.standard("QuorviMac: camera permission status = " + std::to_string(status) +
                     " (0 undetermined, 1 restricted, 2 denied, 3 authorized)");
    std::weak_ptr<CameraSinkWriter> weak = weak_from_this();
    // Connecting does not wait for the permission answer; a later grant below just makes one more
    // attempt at once instead of waiting for the retry timer.
    queue_->async([weak] {
        if (auto self = weak.lock()) self->connectSequence();
    });
    const log::Logger logger = logger_;
    auto queue = queue_;
    CaptureAuthorization::requestAccessForVideo([weak, logger, queue](bool granted) {
        logger.standard(std::string("QuorviMac: camera permission granted = ") +
                        (granted ? "true" : "false"));
        if (!granted) return;
        queue->async([weak] {
            auto self = weak.lock();
            // The first sequence may have connected before the answer came; a running stream is
            // left alone.
            if (!self || self->streamingOnQueue()) return;
            self->lastLoggedDeviceList_.clear();
            self->attemptConnect();
        });
    });
}

void CameraSinkWriter::markWaitingForExtension() {
    std::weak_ptr<CameraSinkWriter> weak = weak_from_this();
    queue_->async([weak] {
        auto self = weak.lock();
        // A writer that already streams has its device, so it keeps its connected state.
        if (self && !self->streamingOnQueue()) self->setState(State::waitingForExtension());
    });
}

// Runs on the writer's queue, as it touches the timer, listener and connection state directly. The
// retry timer and listener go first, so that neither starts a new connection after the disconnect
// at the end.
void CameraSinkWriter::stop() {
    if (retryTimer_) {
        retryTimer_->cancel();
        retryTimer_.reset();
    }
    if (devicesListenerInstalled_ && devicesListenerBlock_) {
        finder_.hardware()->removePropertyListenerBlock(kCMIOObjectSystemObject, devicesAddress(), queue_,
                                                        devicesListenerBlock_);
    }
    devicesListenerInstalled_ = false;
    devicesListenerBlock_.reset();
    {
        dispatch::MutexLocker lock(deliveryLock);
        // The hold ends here without a log line, and the last frame is dropped with it, so a later
        // link drop cannot show a picture from before the stop.
        if (holdTimer_) {
            holdTimer_->cancel();
            holdTimer_.reset();
        }
        lastFrame_.reset();
    }
    disconnect(State::idle());
}

void CameraSinkWriter::setPhoneList(const std::vector<shared::QVPhoneIdentity::Entry>& entries) {
    setPhoneList(shared::QVPhoneIdentity::encodePhoneList(entries));
}

void CameraSinkWriter::setPhoneList(std::string encodedList) {
    std::weak_ptr<CameraSinkWriter> weak = weak_from_this();
    queue_->async([weak, text = std::move(encodedList)] {
        auto self = weak.lock();
        if (!self) return;
        // A newer list replaces one still waiting: only the latest is published. If publishing
        // fails now, the list stays pending for the retry timer.
        self->pendingPhoneList_ = text;
        self->publishPendingPhoneList();
    });
}

// MARK: - Connection

void CameraSinkWriter::connectSequence() {
    // Can run again on a live writer: a running stream keeps its state, the listener is installed
    // only once, and the retry timer is replaced, not doubled.
    if (!streamingOnQueue()) setState(State::connecting());
    if (!devicesListenerInstalled_) installDevicesListener();
    lastLoggedDeviceList_.clear();
    attemptConnect();

    if (retryTimer_) retryTimer_->cancel();
    std::weak_ptr<CameraSinkWriter> weak = weak_from_this();
    const auto interval = sys::Timing::scaled(kRetryInterval);
    retryTimer_ = dispatch::TimerSource::create(queue_, {interval, interval, false, time_}, [weak] {
        if (auto self = weak.lock()) self->retryTick();
    });
    retryTimer_->start();
}

void CameraSinkWriter::installDevicesListener() {
    std::weak_ptr<CameraSinkWriter> weak = weak_from_this();
    auto block = std::make_shared<const CMIOHardware::ListenerBlock>([weak](const auto&) {
        if (auto self = weak.lock()) self->devicesChanged();
    });
    const CMIOStatus status = finder_.hardware()->addPropertyListenerBlock(kCMIOObjectSystemObject,
                                                                           devicesAddress(), queue_, block);
    // If registration fails, the flag stays false and the next connectSequence tries again; until
    // then the retry timer alone finds new devices.
    devicesListenerInstalled_ = status == kCMIOHardwareNoError;
    if (devicesListenerInstalled_) devicesListenerBlock_ = block;
}

void CameraSinkWriter::retryTick() {
    // Runs even when nothing needs connecting, so a list whose publishing failed gets another try
    // at each tick.
    publishPendingPhoneList();
    if (!streamingOnQueue()) attemptConnect();
}

void CameraSinkWriter::attemptConnect() {
    // Makes one attempt and leaves the repeating to its callers. Every early exit below leaves
    // streaming_ false, so the next tick or device change tries again, also after a failed state.
    if (streamingOnQueue()) return;
    // A control writer never sets streaming_, so it comes through here at each tick and falls back
    // to connecting once its device can no longer be found.
    if (isControlWriter()) {
        if (!finder_.findControlDevice(lastLoggedDeviceList_)) {
            setState(State::connecting());
            return;
        }
        setState(State::connected());
        publishPendingPhoneList();
        return;
    }

    // deviceUID_ is dereferenced without a check: this relies on isControlWriter() being true
    // whenever there is no UID.
    const auto device = finder_.findDeviceWithUID(*deviceUID_);
    if (!device) {
        setState(State::connecting());
        return;
    }
    const auto stream = finder_.findSinkStream(*device);
    if (!stream) {
        setState(State::failed("device found but no sink stream"));
        return;
    }
    std::shared_ptr<StreamBufferQueue> bufferQueue;
    // The queue is fetched into a local before the stream starts. If either step fails, the
    // members still describe no connection and the local lets go of the queue.
    const CMIOStatus copied = finder_.hardware()->streamCopyBufferQueue(*stream, nullptr, &bufferQueue);
    if (copied != kCMIOHardwareNoError || !bufferQueue) {
        setState(State::failed("CMIOStreamCopyBufferQueue failed (" + std::to_string(copied) + ")"));
        return;
    }
    if (const CMIOStatus started = finder_.hardware()->deviceStartStream(*device, *stream);
        started != kCMIOHardwareNoError) {
        logger_.standard("QuorviMac: CMIODeviceStartStream failed (" + std::to_string(started) +
                         ") \u2014 will retry");
        setState(State::connecting());
        return;
    }
    // The ids are set before streaming_, since disconnect and devicesChanged use them whenever it
    // is true.
    deviceID_ = *device;
    sinkStreamID_ = *stream;
    {
        dispatch::MutexLocker lock(deliveryLock);
        // Both change under one lock, so a push on another thread sees either no connection or a
        // complete one.
        sinkQueue_ = std::move(bufferQueue);
        streaming_ = true;
    }
    // These two counts are per connection, so the first dropped frame after a reconnection is
    // logged again.
    droppedFrames_.store(0, std::memory_order_relaxed);
    sentFrames_.store(0, std::memory_order_relaxed);
    setState(State::connected());
    logger_.standard("QuorviMac: [" + label_ + "] connected to camera extension sink (device " +
                     std::to_string(deviceID_) + ", stream " + std::to_string(sinkStreamID_) + ")");
    publishPendingPhoneList();
}

void CameraSinkWriter::devicesChanged() {
    if (streamingOnQueue()) {
        const auto devices = finder_.deviceList();
        // The listener fires for changes to the whole device list; while our device is still in
        // it, the change concerns another one.
        if (std::find(devices.begin(), devices.end(), deviceID_) != devices.end()) return;
        logger_.standard("QuorviMac: camera extension device disappeared \u2014 reconnecting");
        // Ends the old connection first, as attemptConnect does nothing while streaming. The
        // attempt follows at once, in case the device is already back under a new id.
        disconnect(State::connecting());
    }
    attemptConnect();
}

void CameraSinkWriter::disconnect(State state) {
    // Read before the flag is cleared below; without a running stream there is nothing to stop and
    // only the state changes.
    const bool wasStreaming = streamingOnQueue();
    {
        // No frame goes out from here on, on whichever thread it comes.
        dispatch::MutexLocker lock(deliveryLock);
        streaming_ = false;
        sinkQueue_.reset();
    }
    // Called outside the lock, so a push does not wait for the camera layer. The ids are still
    // needed here and are cleared afterwards. A running hold is not ended: it goes on over the
    // next connection if that comes before the limit.
    if (wasStreaming) finder_.hardware()->deviceStopStream(deviceID_, sinkStreamID_);
    deviceID_ = 0;
    sinkStreamID_ = 0;
    setState(std::move(state));
}

// MARK: - Phone list

void CameraSinkWriter::publishPendingPhoneList() {
    // A pending list is sent even to the device that has the previous one; without one, the call
    // only checks whether the published list must go to a new device. For a writer with a sink of
    // its own it does nothing.
    if (!isControlWriter() || (!pendingPhoneList_ && !publishedPhoneList_)) return;
    const auto device = finder_.findControlDevice(lastLoggedDeviceList_);
    if (!device) return;
    if (!pendingPhoneList_) {
        // The list went out to a device that is gone: a restarted extension starts without
        // phones, so the last list is published again to whatever device now takes it.
        if (*device == publishedToDevice_) return;
        // Copied into the pending slot, so that a failure below leaves it there to be tried again
        // like a new list.
        pendingPhoneList_ = publishedPhoneList_;
    }
    const CMIOStatus status = finder_.hardware()->setPropertyData(
        *device, SinkDeviceFinder::phoneListAddress(), *pendingPhoneList_);
    if (status != kCMIOHardwareNoError) {
        logger_.standard("QuorviMac: publishing phone list failed (" + std::to_string(status) +
                         ") \u2014 will retry");
        return;
    }
    // Counted before the move on the next line empties the pending list.
    const int count = recordCount(*pendingPhoneList_);
    publishedPhoneList_ = std::move(pendingPhoneList_);
    publishedToDevice_ = *device;
    pendingPhoneList_.reset();
    logger_.standard("QuorviMac: published " + std::to_string(count) + " phone camera(s) to the extension");
}

// MARK: - Frame delivery

void CameraSinkWriter::push(std::shared_ptr<media::PixelBuffer> frame, uint32_t timestampMs) {
    // A frame that must be scaled is conformed on the writer's queue, never on the pusher's.
    const bool passesThrough = frame && FrameConformer::passesThrough(*frame);
    // When put returns false, this call schedules no delivery.
    if (!slot_.put(std::move(frame), timestampMs)) return;
    if (passesThrough) {
        // A writer that streams and holds nothing sends the frame from this thread, which
        // saves its queue a wake-up per frame. The lock is only tried: while the queue has
        // it, the frame goes to the queue like any other.
        if (deliveryLock.try_lock()) {
            // During a hold the frame goes through the queue, where the hold timer also runs, and
            // drain ends the hold there.
            const bool direct = streaming_ && sinkQueue_ && !holdTimer_;
            const Delivery delivery = direct ? deliverLocked() : Delivery::notSent;
            deliveryLock.unlock();
            if (direct) {
                if (delivery == Delivery::failed) {
                    std::weak_ptr<CameraSinkWriter> weak = weak_from_this();
                    // Reconnecting changes state that belongs to the queue, so the failure is
                    // handed over instead of being handled on this thread.
                    queue_->async([weak] {
                        if (auto self = weak.lock()) self->enqueueFailed();
                    });
                }
                // The slot has been emptied by deliverLocked, so a drain would find nothing to do,
                // whatever the result was.
                return;
            }
        }
    }
    std::weak_ptr<CameraSinkWriter> weak = weak_from_this();
    queue_->async([weak] {
        if (auto self = weak.lock()) self->drain();
    });
}

// Runs on the queue. An empty slot, for instance when a direct send took the frame first, gives
// notSent and ends it here.
void CameraSinkWriter::drain() {
    dispatch::MutexLocker lock(deliveryLock);
    if (deliverLocked() != Delivery::failed) return;
    // enqueueFailed takes deliveryLock itself, so it must be free by then.
    lock.unlock();
    enqueueFailed();
}

CameraSinkWriter::Delivery CameraSinkWriter::deliverLocked() {
    // Taken under the lock, so that frames go out in the order they were put.
    auto taken = slot_.take();
    if (!taken) return Delivery::notSent;
    const media::CMTime duration = FrameDuration::between(lastPushedTimestampMs_, taken->timestampMs);
    // Moved on before the streaming check, so frames that arrive while disconnected still count,
    // and the first one sent after a reconnection gets its duration from the frame just before it.
    lastPushedTimestampMs_ = taken->timestampMs;
    // A live frame ends the hold even if it cannot be sent. The time is cut to whole milliseconds:
    // 0.25 s is logged as 250 ms.
    if (holdTimer_) {
        const auto elapsedMs = int64_t(secondsSince(holdStartedAt_) * 1000.0);
        endHoldLocked("live frames resumed after " + std::to_string(elapsedMs) + " ms");
    }
    // The frame has already left the slot, so without a connection it is dropped, not kept for
    // later.
    if (!streaming_ || !sinkQueue_) return Delivery::notSent;

    auto conformed = conformer_.conform(taken->buffer);
    taken->buffer.reset();
    if (!conformed) {
        conformFailures_.fetch_add(1, std::memory_order_relaxed);
        return Delivery::notSent;
    }
    const std::string bt709(media::attachment::itu_R_709_2);
    conformed->setAttachment(media::attachment::colorPrimaries, bt709,
                             media::AttachmentMode::shouldPropagate);
    conformed->setAttachment(media::attachment::transferFunction, bt709,
                             media::AttachmentMode::shouldPropagate);
    conformed->setAttachment(media::attachment::yCbCrMatrix, bt709, media::AttachmentMode::shouldPropagate);
    // Stored before the enqueue, so a frame that finds the sink queue full can still be held after
    // a link drop. It is the conformed buffer with its colour attachments, so holdTick can send it
    // again as it is.
    lastFrame_ = conformed;
    const Delivery delivery = enqueueLocked(conformed, duration, false);
    if (delivery == Delivery::sent) sentFrames_.fetch_add(1, std::memory_order_relaxed);
    return delivery;
}

CameraSinkWriter::Delivery CameraSinkWriter::enqueueLocked(const std::shared_ptr<media::PixelBuffer>& buffer,
                                                           media::CMTime duration, bool held) {
    if (!streaming_ || !sinkQueue_) return Delivery::notSent;
    auto sample = wrapper_.wrap(buffer, duration);
    if (!sample) {
        conformFailures_.fetch_add(1, std::memory_order_relaxed);
        return Delivery::notSent;
    }
    // A full queue drops the new frame and leaves the waiting ones alone. It is no reason to
    // reconnect, unlike an enqueue that fails with room left.
    if (sinkQueue_->count() < sinkQueue_->capacity()) {
        const CMIOStatus status = sinkQueue_->enqueue(std::move(sample));
        if (status == kCMIOHardwareNoError) return Delivery::sent;
        logger_.standard("QuorviMac: CMSimpleQueueEnqueue failed (" + std::to_string(status) +
                         ") \u2014 reconnecting");
        // streaming_ stays true without a queue: this pair marks a connection that broke, and
        // enqueueFailed looks for it.
        sinkQueue_.reset(); // nothing more goes to it; enqueueFailed() reconnects
        return Delivery::failed;
    }
    // Repeats of a held frame are not counted as dropped, since no new picture is lost.
    if (held) return Delivery::notSent;
    // fetch_add returns the old value, hence the 1 added. The log line comes at drops 1, 61, 121
    // and so on, once per 60, to keep a long stall from flooding the log.
    const int64_t dropped = droppedFrames_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (dropped % 60 == 1)
        logger_.standard("QuorviMac: sink queue full \u2014 dropped " + std::to_string(dropped) +
                         " frames (no camera app consuming?)");
    return Delivery::notSent;
}

// Runs on the queue without deliveryLock held. It decides under the lock but disconnects after
// releasing it, because disconnect takes the same lock.
void CameraSinkWriter::enqueueFailed() {
    bool reconnect = false;
    {
        dispatch::MutexLocker lock(deliveryLock);
        endHoldLocked("sink enqueue failed");
        // A reconnection that came first made a new queue: it stays.
        reconnect = streaming_ && !sinkQueue_;
    }
    if (reconnect) disconnect(State::connecting());
}

// MARK: - Frame hold

double CameraSinkWriter::secondsSince(std::chrono::steady_clock::time_point start) const {
    // Measured with the writer's own time source, the one its timers use, so both follow the same
    // clock.
    return std::chrono::duration<double>(time_->now() - start).count();
}

void CameraSinkWriter::linkDropped() {
    std::weak_ptr<CameraSinkWriter> weak = weak_from_this();
    queue_->async([weak] {
        if (auto self = weak.lock()) self->startHold();
    });
}

void CameraSinkWriter::startHold() {
    dispatch::MutexLocker lock(deliveryLock);
    // A set holdTimer_ means a hold is running. A second link drop during it changes nothing, so
    // the limit still counts from the first.
    if (holdTimer_) return;
    if (!lastFrame_) {
        logger_.standard("QuorviMac: link dropped \u2014 no frame to hold");
        return;
    }
    holdStartedAt_ = time_->now();
    holdFramesThisHold_ = 0;
    logger_.standard("QuorviMac: link dropped \u2014 holding last frame on virtual camera (up to " +
                     oneDecimal(std::chrono::duration<double>(kHoldLimit).count()) + "s)");
    std::weak_ptr<CameraSinkWriter> weak = weak_from_this();
    holdTimer_ = dispatch::TimerSource::create(
        queue_, {kHoldRepeatInterval, dispatch::Duration::zero(), true, time_}, [weak] {
            if (auto self = weak.lock()) self->holdTick();
        });
    holdTimer_->start();
}

void CameraSinkWriter::holdTick() {
    dispatch::MutexLocker lock(deliveryLock);
    // A tick that was already queued when the hold ended must not send the old frame after live
    // ones.
    if (!holdTimer_) return;
    const double elapsed = secondsSince(holdStartedAt_);
    const double limit = std::chrono::duration<double>(sys::Timing::scaled(kHoldLimit)).count();
    if (elapsed < limit && lastFrame_) {
        // While disconnected this gives notSent and the hold simply goes on until the limit;
        // repeats resume if a new connection comes first.
        const Delivery delivery = enqueueLocked(lastFrame_, FrameDuration::standard(), true);
        if (delivery == Delivery::sent) {
            heldFramesSent_.fetch_add(1, std::memory_order_relaxed);
            ++holdFramesThisHold_;
        } else if (delivery == Delivery::failed) {
            // The lock must be released first, as enqueueFailed takes it again; that call also
            // ends the hold.
            lock.unlock();
            enqueueFailed();
        }
        return;
    }
    endHoldLocked("expired after " + oneDecimal(elapsed) +
                  "s with no live frames \u2014 extension slate takes over");
    // The expired frame is let go, so another link drop before any new live frame finds nothing to
    // hold.
    lastFrame_.reset();
}

// The caller holds deliveryLock. Without a running hold this does nothing, so callers need not
// check first. Clearing the timer is what marks the hold as over, and a missing reason ends it
// without a log line.
void CameraSinkWriter::endHoldLocked(std::optional<std::string> reason) {
    if (!holdTimer_) return;
    holdTimer_->cancel();
    holdTimer_.reset();
    if (reason)
        logger_.standard("QuorviMac: frame hold ended (" + std::to_string(holdFramesThisHold_) +
                         " held frames): " + *reason);
}

} // namespace qv::feed
