#pragma once

#include "app/feed/FrameConformer.h"
#include "app/feed/LatestFrameSlot.h"
#include "app/feed/SampleWrapper.h"
#include "app/feed/SinkDeviceFinder.h"
#include "platform/camera/CMIOHardware.h"
#include "platform/camera/StreamBufferQueue.h"
#include "platform/dispatch/Mutex.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/dispatch/TimeSource.h"
#include "platform/dispatch/TimerSource.h"
#include "platform/log/Logger.h"
#include "platform/media/CMTime.h"
#include "platform/media/PixelBuffer.h"
#include "shared/QVPhoneIdentity.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::feed {

// The application's end of one virtual camera: finds the camera extension's device, opens its
// sink stream and writes decoded frames into it. A writer without a device UID is the control
// writer, which only watches for the extension and publishes the phone list.
//
// Until it has what it needs the writer tries again every 2 seconds and whenever the device
// list changes; a device that disappears while streaming sends it back to connecting. When
// the phone's link drops it repeats the last frame, 30 times a second, for up to 3 seconds.
//
// Everything but `push`, the counters and `state()` runs on `queue()` (user-interactive
// serial queue "com.lantrel.sinkwriter.<label>"); `start`, `markWaitingForExtension`,
// `linkDropped` and `setPhoneList` are called on the main thread and post there;
// `onStateChange` is called on the main thread, once per change. A frame that needs no scaling
// is delivered on the pushing thread when the writer streams, holds nothing and its queue is
// not delivering at that moment, else on the queue; `deliveryLock` keeps the two apart.
class CameraSinkWriter : public std::enable_shared_from_this<CameraSinkWriter> {
public:
    class State {
    public:
        enum class Kind { idle, waitingForExtension, connecting, connected, failed };
        static State idle() { return State(Kind::idle, {}); }
        static State waitingForExtension() { return State(Kind::waitingForExtension, {}); }
        static State connecting() { return State(Kind::connecting, {}); }
        static State connected() { return State(Kind::connected, {}); }
        static State failed(std::string reason) { return State(Kind::failed, std::move(reason)); }

        Kind kind() const { return kind_; }
        const std::string& reason() const { return reason_; }
        // The menu line: "Virtual camera: ready" and so on.
        std::string statusText() const;
        // The case name, as the statistics line writes it: connecting, failed("…").
        std::string description() const;
        bool operator==(const State&) const = default;

    private:
        State(Kind kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}
        Kind kind_;
        std::string reason_;
    };

    // Retry period of the connection, and how long a dropped link's last frame is repeated
    // (both shortened in tests through sys::Timing); the repeat interval of held frames.
    static constexpr std::chrono::seconds kRetryInterval{2};
    static constexpr std::chrono::milliseconds kHoldLimit{3000};
    static constexpr std::chrono::nanoseconds kHoldRepeatInterval{1'000'000'000 / 30};

    // `hardware`: the camera device layer to use; the process's shared one when null. `time`:
    // the clock of the retry timer and the frame hold; the system's when null.
    static std::shared_ptr<CameraSinkWriter> create(std::optional<std::string> deviceUID, std::string label,
                                                    std::shared_ptr<camera::CMIOHardware> hardware = nullptr,
                                                    std::shared_ptr<dispatch::TimeSource> time = nullptr);
    ~CameraSinkWriter();
    CameraSinkWriter(const CameraSinkWriter&) = delete;
    CameraSinkWriter& operator=(const CameraSinkWriter&) = delete;

    const std::optional<std::string>& deviceUID() const { return deviceUID_; }
    const std::string& label() const { return label_; }
    const std::shared_ptr<dispatch::SerialQueue>& queue() const { return queue_; }

    // Any thread; the state as last set on the queue.
    State state() const;
    // Main thread, after each change.
    std::function<void(const State&)> onStateChange;

    // Main thread: starts finding the device (and, for a phone writer, streaming to it).
    void start();
    // Main thread: the extension is not installed yet.
    void markWaitingForExtension();
    // On `queue()`: stops streaming, retrying, listening and holding; the state becomes idle.
    void stop();

    // Decoder's output thread: offers the newest decoded frame. Sends it from this thread when
    // it needs no scaling and the writer is idle (see above; the lock is only tried, never
    // waited for), else leaves it in the latest-frame slot for the queue. Never waits for the
    // camera side.
    void push(std::shared_ptr<media::PixelBuffer> frame, uint32_t timestampMs);
    // Main thread: the phone's video stopped; repeat the last frame for a while.
    void linkDropped();
    // Main thread, control writer only: publish the list of phones to the extension, as the
    // phone-list text (QVPhoneIdentity::encodePhoneList) or as entries encoded here.
    void setPhoneList(std::string encodedList);
    void setPhoneList(const std::vector<shared::QVPhoneIdentity::Entry>& entries);

    // Running totals, read from any thread. Sent and dropped count from the last stream start.
    int64_t sentFrames() const { return sentFrames_.load(std::memory_order_relaxed); }
    int64_t droppedFrames() const { return droppedFrames_.load(std::memory_order_relaxed); }
    int64_t supersededFrames() const { return slot_.supersededFrames(); }
    int64_t conformFailures() const { return conformFailures_.load(std::memory_order_relaxed); }
    int64_t heldFramesSent() const { return heldFramesSent_.load(std::memory_order_relaxed); }

private:
    CameraSinkWriter(std::optional<std::string> deviceUID, std::string label,
                     std::shared_ptr<camera::CMIOHardware> hardware, std::shared_ptr<dispatch::TimeSource> time);
    double secondsSince(std::chrono::steady_clock::time_point start) const;
    bool isControlWriter() const { return !deviceUID_; }

    // All below on `queue_`.
    void setState(State state);
    void connectSequence();
    void installDevicesListener();
    void attemptConnect();
    void retryTick();
    void devicesChanged();
    void disconnect(State state);
    void publishPendingPhoneList();
    void drain();
    // The sink queue ended under a frame: end the hold, reconnect.
    void enqueueFailed();
    void startHold();
    void holdTick();

    // With deliveryLock held, on the queue or the pushing thread.
    enum class Delivery { sent, notSent, failed };
    Delivery deliverLocked() REQUIRES(deliveryLock);
    Delivery enqueueLocked(const std::shared_ptr<media::PixelBuffer>& buffer, media::CMTime duration,
                           bool held) REQUIRES(deliveryLock);
    void endHoldLocked(std::optional<std::string> reason) REQUIRES(deliveryLock);
    // streaming_ read on the queue, which alone writes it, so without the lock.
    bool streamingOnQueue() const NO_THREAD_SAFETY_ANALYSIS { return streaming_; }

    const std::optional<std::string> deviceUID_;
    const std::string label_;
    const log::Logger logger_;
    const std::shared_ptr<dispatch::TimeSource> time_;
    std::shared_ptr<dispatch::SerialQueue> queue_;
    SinkDeviceFinder finder_;

    // Written on the queue; read by state() from any thread.
    mutable dispatch::Mutex stateLock;
    State state_ GUARDED_BY(stateLock) = State::idle();

    // Frame delivery: deliveryLock guards the slot's taking and everything a delivery reads
    // or writes: streaming_, sinkQueue_, the conformer, the wrapper, the last frame and its
    // timestamp, and the hold (holdTimer_ to holdFramesThisHold_). streaming_ is written on
    // the queue only, under it, and read there without it (streamingOnQueue); the rest only
    // under it. A pushing thread only tries it (Mutex::try_lock).
    dispatch::Mutex deliveryLock;

    // Connection (queue).
    camera::CMIODeviceID deviceID_ = 0;
    camera::CMIOStreamID sinkStreamID_ = 0;
    std::shared_ptr<camera::StreamBufferQueue> sinkQueue_ GUARDED_BY(deliveryLock);
    bool streaming_ GUARDED_BY(deliveryLock) = false;
    std::shared_ptr<dispatch::TimerSource> retryTimer_;
    bool devicesListenerInstalled_ = false;
    camera::CMIOHardware::ListenerBlockRef devicesListenerBlock_;
    std::optional<std::string> pendingPhoneList_;
    std::optional<std::string> publishedPhoneList_; // the last list written, and where
    camera::CMIODeviceID publishedToDevice_ = 0;
    std::string lastLoggedDeviceList_;

    // Frame delivery (queue, but the slot).
    LatestFrameSlot slot_;
    FrameConformer conformer_ GUARDED_BY(deliveryLock);
    SampleWrapper wrapper_ GUARDED_BY(deliveryLock);
    std::optional<uint32_t> lastPushedTimestampMs_ GUARDED_BY(deliveryLock);
    std::shared_ptr<media::PixelBuffer> lastFrame_ GUARDED_BY(deliveryLock);

    // Frame hold (queue).
    std::shared_ptr<dispatch::TimerSource> holdTimer_ GUARDED_BY(deliveryLock);
    std::chrono::steady_clock::time_point holdStartedAt_ GUARDED_BY(deliveryLock);
    int64_t holdFramesThisHold_ GUARDED_BY(deliveryLock) = 0;

    // Counters (relaxed), counted by whichever thread delivers and read by the status line;
    // they order nothing.
    std::atomic<int64_t> sentFrames_{0};
    std::atomic<int64_t> droppedFrames_{0};
    std::atomic<int64_t> conformFailures_{0};
    std::atomic<int64_t> heldFramesSent_{0};
};

} // namespace qv::feed
