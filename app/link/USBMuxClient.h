#pragma once

#include "app/link/ControlCommand.h"
#include "app/link/TunnelFrameCounters.h"
#include "app/link/TunnelFrameHandler.h"
#include "app/link/TunnelOpenResult.h"
#include "app/link/USBMuxClientDelegate.h"
#include "platform/dispatch/Mutex.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/dispatch/TimeSource.h"
#include "platform/dispatch/WorkItem.h"
#include "platform/net/Socket.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qv::link {

// Keeps a byte-stream tunnel open, through usbmuxd, to the phone application's port 2347 on
// one attached phone: retries with a short back-off while the application is not listening,
// drops a tunnel that stays silent for 3 seconds, reconnects by itself after a drop, cuts the
// received bytes into frames and writes commands to the phone.
//
// States: idle (not wanting a tunnel) → start → connecting (an open attempt runs or a retry
// is scheduled) → up (tunnel established, read loop running) → drop → connecting ...;
// stop / disconnect → idle.
//
// Threads: every field is owned by `queue` ("com.lantrel.usbmux.<deviceID>") except the
// command socket, its generation and the pending-write count, guarded by ctlLock. Open
// attempts and the read loop block on the global pool and report back to `queue` (a whole
// frame read while `queue` is idle runs as its task on the read loop's thread); every report
// carries the generation of its tunnel and is dropped when that tunnel is gone. Commands are
// written on "com.lantrel.usbmux.write", one frame at a time.
class USBMuxClient final : public std::enable_shared_from_this<USBMuxClient>, private TunnelFrameHandler {
public:
    static constexpr uint16_t kPhonePort = 2347;
    static constexpr int kMaxPendingControlWrites = 16;
    static constexpr size_t kReadBufferSize = 262144;

    // Creates both queues; the client is idle until start(). `time` paces the reconnection
    // back-off, the silent-tunnel watchdog and the command write deadline (the system's clock
    // when null).
    static std::shared_ptr<USBMuxClient> create(uint32_t deviceID,
                                                std::shared_ptr<dispatch::TimeSource> time = nullptr);
    ~USBMuxClient() override;

    USBMuxClient(const USBMuxClient&) = delete;
    USBMuxClient& operator=(const USBMuxClient&) = delete;

    uint32_t deviceID() const { return deviceID_; }
    // The client's serial queue: parameter sets and frames are delivered on it, disconnect()
    // must be called on it.
    const std::shared_ptr<dispatch::SerialQueue>& queue() const { return queue_; }

    // Any thread; applied on `queue` in call order with start/stop. Held weakly.
    void setDelegate(std::weak_ptr<USBMuxClientDelegate> delegate);
    // Any thread; applied on `queue`. Runs on `queue` each time an established tunnel closes.
    void setOnTunnelClosed(std::function<void()> callback);

    // Any thread, posted to `queue`: starts trying to hold a tunnel (no-op while already
    // trying or connected); resets the back-off and the failure count.
    void start();
    // Any thread, posted to `queue`: closes the tunnel (notifying), cancels the pending retry
    // and never reconnects again. Used at detach and at termination.
    void stop();
    // On `queue` only: closes the tunnel (notifying) and cancels the pending retry; no
    // reconnection until start() is called again.
    void disconnect();

    // Any thread, never blocks: serialises {"v":1,"cmd":cmd,...params} and queues it as a
    // type-16 frame for the command writer. True when queued (not when written); false with
    // no tunnel, with 16 writes already pending, or when the command cannot be encoded.
    // Each write must finish within 2 seconds; a failed write drops the tunnel and starts the
    // reconnection back-off.
    bool sendCommand(const std::string& cmd, const CommandParams& params = {});

    // Running frame counts (any thread, never reset).
    int64_t naluCount() const { return counters_.naluCount.load(std::memory_order_relaxed); }
    int64_t configCount() const { return counters_.configCount.load(std::memory_order_relaxed); }
    int64_t pingCount() const { return counters_.pingCount.load(std::memory_order_relaxed); }

    // On `queue` only.
    bool isTunnelUp() const { return isTunnelUp_; }
    // Any thread.
    int pendingControlWrites() const;

private:
    USBMuxClient(uint32_t deviceID, std::shared_ptr<dispatch::TimeSource> time);

    using SocketRef = std::shared_ptr<net::Socket>;

    // All on `queue`.
    void launchOpenAttempt();
    void handleOpenResult(TunnelOpenResult result, uint32_t attemptDeviceID);
    void handleOpenFailure(const std::string& reason, uint32_t attemptDeviceID);
    void handleOpenSuccess(net::Socket socket, uint32_t attemptDeviceID);
    void scheduleRetry(uint32_t id);
    void cancelRetry();
    void deliver(std::vector<uint8_t> bytes, uint64_t gen, const net::Socket* socket);
    void armWatchdog(dispatch::Duration delay);
    void watchdogFired(uint64_t gen);
    void handleReadEnd(uint64_t gen, const net::Socket* socket, const std::string& reason, uint32_t id);
    void handleControlWriteFailed(uint64_t gen, int error);
    void closeTunnel(bool notify);
    void parseBuffer();
    void postToDelegateOnMain(std::function<void(USBMuxClientDelegate&, USBMuxClient&)> call);

    // The blocking read loop, on the global pool.
    static void readLoop(std::weak_ptr<USBMuxClient> client, std::shared_ptr<dispatch::SerialQueue> queue,
                         SocketRef socket, uint64_t gen, uint32_t id,
                         std::shared_ptr<std::atomic<bool>> stopped);
    // One command frame, on `writeQueue`.
    static void writeFrame(std::weak_ptr<USBMuxClient> client, std::shared_ptr<dispatch::SerialQueue> queue,
                           const dispatch::TimeSource& time, SocketRef socket, uint64_t gen,
                           const std::vector<uint8_t>& frame);

    // TunnelFrameHandler, called by the parser on `queue`.
    void tunnelDidReceiveParameterSets(std::vector<uint8_t> payload, bool isHEVC) override;
    void tunnelDidReceiveNALUnit(std::vector<uint8_t> payload, uint32_t timestampMs, bool isHEVC) override;
    void tunnelDidReceiveStatus(std::vector<uint8_t> payload) override;

    const uint32_t deviceID_;
    const std::shared_ptr<dispatch::TimeSource> time_;
    std::shared_ptr<dispatch::SerialQueue> queue_;
    std::shared_ptr<dispatch::SerialQueue> writeQueue_;

    // Owned by `queue`.
    std::weak_ptr<USBMuxClientDelegate> delegate_;
    std::function<void()> onTunnelClosed_;
    SocketRef tunnelSocket_; // shared with the read loop, which keeps the descriptor until it ends
    std::vector<uint8_t> tunnelBuffer_;
    std::optional<uint32_t> currentDeviceID_;
    bool isTunnelUp_ = false;
    std::shared_ptr<std::atomic<bool>> stopped_; // also read by the read loop
    std::shared_ptr<dispatch::WorkItem> retryWorkItem_;
    int retryAttempt_ = 0;
    int connectFailures_ = 0;
    std::string lastConnectFailure_;
    uint64_t tunnelGen_ = 0;
    bool tunnelGotData_ = false;
    dispatch::TimeSource::TimePoint lastDataAt_{}; // when the tunnel last delivered bytes
    std::shared_ptr<dispatch::WorkItem> watchdogItem_;
    TunnelFrameCounters counters_;

    // Reached by callers of sendCommand and by the writer.
    mutable dispatch::Mutex ctlLock_;
    SocketRef controlSocket_ GUARDED_BY(ctlLock_); // the tunnel's socket as the writer uses it; null when no tunnel
    uint64_t controlGen_ GUARDED_BY(ctlLock_) = 0;
    int pendingControlWrites_ GUARDED_BY(ctlLock_) = 0;
};

} // namespace qv::link
