#include "app/link/USBMuxClient.h"

#include "app/link/TunnelFrame.h"

#include "app/AppLog.h"
#include "app/link/TunnelFrameParser.h"
#include "app/link/USBMuxCodec.h"
#include "platform/dispatch/GlobalQueue.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/sys/Timing.h"

#include <cerrno>
#include <chrono>
#include <system_error>

namespace qv::link {

namespace {

using namespace std::chrono_literals;

// Pause before the next open attempt, indexed by the smaller of the attempt index and 3.
constexpr std::chrono::milliseconds kBackoff[] = {250ms, 500ms, 1000ms, 2000ms};
// The log's wording of kBackoff, entry for entry; the two arrays must be changed together.
const char* const kBackoffText[] = {"0.25", "0.5", "1.0", "2.0"};

constexpr int kOpenReceiveTimeoutSeconds = 3;
constexpr auto kReceiveTimeout = 3s; // the watchdog, on the client's clock: a tunnel silent this long is dropped
constexpr auto kWriteDeadline = 2s;

size_t backoffIndex(int attempt) {
    return static_cast<size_t>(attempt < 0 ? 0 : (attempt > 3 ? 3 : attempt));
}

std::string errorText(int error) {
    return std::system_category().message(error);
}

} // namespace

// The object has to be owned by a shared_ptr from the start, because its methods call
// shared_from_this and weak_from_this.
std::shared_ptr<USBMuxClient> USBMuxClient::create(uint32_t deviceID,
                                                   std::shared_ptr<dispatch::TimeSource> time) {
    return std::shared_ptr<USBMuxClient>(new USBMuxClient(deviceID, std::move(time)));
}

// Control writes get a queue of their own, so a peer that does not read holds up those writes and
// not queue_. stopped_ is a shared flag because the read loop may still check it after the client
// is destroyed.
USBMuxClient::USBMuxClient(uint32_t deviceID, std::shared_ptr<dispatch::TimeSource> time)
    : deviceID_(deviceID), time_(dispatch::TimeSource::orSystem(std::move(time))),
      queue_(dispatch::SerialQueue::create("com.lantrel.usbmux." + std::to_string(deviceID),
                                           dispatch::QoS::userInitiated)),
      writeQueue_(dispatch::SerialQueue::create("com.lantrel.usbmux.write", dispatch::QoS::userInitiated)),
      stopped_(std::make_shared<std::atomic<bool>>(false)) {}

USBMuxClient::~USBMuxClient() {
    // Nothing of ours runs any more; wake a read loop that may still hold the socket so that
    // it ends and releases it.
    stopped_->store(true);
    if (retryWorkItem_) retryWorkItem_->cancel();
    if (watchdogItem_) watchdogItem_->cancel();
    if (tunnelSocket_) tunnelSocket_->shutdownBoth();
    SocketRef control;
    {
        dispatch::MutexLocker lock(ctlLock_);
        control = std::move(controlSocket_);
    }
    if (control) control->shutdownBoth();
}

// Assigned on queue_, where delegate_ is also read, so the change takes effect behind the work
// already queued. Call it before start() to miss no event.
void USBMuxClient::setDelegate(std::weak_ptr<USBMuxClientDelegate> delegate) {
    queue_->async(
        [self = shared_from_this(), delegate = std::move(delegate)] { self->delegate_ = delegate; });
}

void USBMuxClient::setOnTunnelClosed(std::function<void()> callback) {
    queue_->async(
        [self = shared_from_this(), callback = std::move(callback)] { self->onTunnelClosed_ = callback; });
}

int USBMuxClient::pendingControlWrites() const {
    dispatch::MutexLocker lock(ctlLock_);
    return pendingControlWrites_;
}

// MARK: - Lifecycle (on queue)

void USBMuxClient::start() {
    queue_->async([self = shared_from_this()] {
        // Cleared in queue order, so a start() posted after a stop() wins. A read loop of the
        // earlier tunnel still ends, since closeTunnel shut its socket down.
        self->stopped_->store(false);
        if (self->currentDeviceID_) return; // already trying or connected
        self->currentDeviceID_ = self->deviceID_;
        self->cancelRetry();
        self->retryAttempt_ = 0;
        self->connectFailures_ = 0;
        self->launchOpenAttempt();
    });
}

void USBMuxClient::stop() {
    queue_->async([self = shared_from_this()] {
        self->stopped_->store(true);
        self->cancelRetry();
        self->closeTunnel(true);
        self->currentDeviceID_.reset();
    });
}

// Touches queue_ state directly, so it must be called on queue_. It leaves stopped_ alone;
// resetting currentDeviceID_ is what keeps an attempt under way from being accepted or retried.
void USBMuxClient::disconnect() {
    cancelRetry();
    closeTunnel(true);
    currentDeviceID_.reset();
}

void USBMuxClient::cancelRetry() {
    if (retryWorkItem_) retryWorkItem_->cancel();
    retryWorkItem_.reset();
}

void USBMuxClient::launchOpenAttempt() {
    std::weak_ptr<USBMuxClient> weak = weak_from_this();
    const uint32_t id = deviceID_;
    // openTunnel blocks, so it runs away from queue_ and only its result comes back. The client is
    // held weakly and may be destroyed in the meantime.
    dispatch::GlobalQueue::async(dispatch::QoS::userInitiated, [weak, queue = queue_, id] {
        auto result = std::make_shared<TunnelOpenResult>(
            USBMuxCodec::openTunnel(id, kPhonePort, kOpenReceiveTimeoutSeconds));
        queue->async([weak, result, id] {
            if (auto self = weak.lock()) self->handleOpenResult(std::move(*result), id);
            // Otherwise the socket, if any, closes with the result.
        });
    });
}

void USBMuxClient::handleOpenResult(TunnelOpenResult result, uint32_t attemptDeviceID) {
    if (result.ok()) {
        handleOpenSuccess(std::move(result).value(), attemptDeviceID);
    } else {
        handleOpenFailure(result.error(), attemptDeviceID);
    }
}

void USBMuxClient::handleOpenFailure(const std::string& reason, uint32_t attemptDeviceID) {
    const int n = ++connectFailures_;
    // The first failure, a changed reason and every tenth failure are logged; failures 2 to 9 with
    // the same reason stay silent.
    const bool repeated = n - 1 != 0 && reason == lastConnectFailure_ && n % 10 != 0;
    if (!repeated) {
        // scheduleRetry picks its pause from the same retryAttempt_ before raising it, so the text
        // names the entry that will be used.
        appLog().standard("QuorviMac: tunnel open failed: " + reason + " (attempt " + std::to_string(n) +
                          ") — retrying in " + kBackoffText[backoffIndex(retryAttempt_)] + "s");
    }
    lastConnectFailure_ = reason;
    if (currentDeviceID_ && *currentDeviceID_ == attemptDeviceID && !stopped_->load()) {
        scheduleRetry(attemptDeviceID);
    }
}

void USBMuxClient::handleOpenSuccess(net::Socket socket, uint32_t attemptDeviceID) {
    if (stopped_->load() || !currentDeviceID_ || *currentDeviceID_ != attemptDeviceID || isTunnelUp_) {
        socket.shutdownBoth();
        socket.close();
        return;
    }
    std::string line = "QuorviMac: tunnel established to port " + std::to_string(kPhonePort);
    if (connectFailures_ != 0) {
        line += " after " + std::to_string(connectFailures_) +
                " failed attempt(s) (last: " + lastConnectFailure_ + ")";
    }
    appLog().standard(line);
    connectFailures_ = 0;
    lastConnectFailure_.clear();

    // The open's receive time-out ends here: a silent tunnel is the watchdog's to drop, on the
    // client's clock, not the socket's on the wall clock (both at 3 s, they raced).
    socket.setReceiveTimeout(std::chrono::milliseconds(0));
    const uint64_t g = ++tunnelGen_;
    tunnelSocket_ = std::make_shared<net::Socket>(std::move(socket));
    {
        dispatch::MutexLocker lock(ctlLock_);
        controlSocket_ = tunnelSocket_;
        controlGen_ = g;
    }
    tunnelBuffer_.clear();
    counters_.resyncRun.store(0, std::memory_order_relaxed); // a new stream starts in step
    tunnelGotData_ = false;
    isTunnelUp_ = true;
    lastDataAt_ = time_->now();
    armWatchdog(sys::Timing::scaled(kReceiveTimeout));

    postToDelegateOnMain([](USBMuxClientDelegate& d, USBMuxClient& c) { d.muxClientDidConnect(c); });

    dispatch::GlobalQueue::async(
        dispatch::QoS::userInitiated,
        [weak = weak_from_this(), queue = queue_, s = tunnelSocket_, g, id = deviceID_,
         stopped = stopped_]() mutable { readLoop(weak, queue, std::move(s), g, id, stopped); });
}

void USBMuxClient::scheduleRetry(uint32_t id) {
    // At most one retry is pending: when two overlapping attempts both fail, the later one
    // replaces the earlier one's timer.
    cancelRetry();
    // Successive calls wait 0.25, 0.5, 1, 2 and again 2 s, until arriving data sets retryAttempt_
    // back to 0.
    const size_t index = backoffIndex(retryAttempt_);
    ++retryAttempt_;
    std::weak_ptr<USBMuxClient> weak = weak_from_this();
    retryWorkItem_ = dispatch::WorkItem::make([weak, id] {
        auto self = weak.lock();
        if (!self) return;
        self->retryWorkItem_.reset();
        // Checked again when the pause is over, because the client may have been stopped or
        // another attempt may have succeeded meanwhile.
        if (!self->stopped_->load() && self->currentDeviceID_ == id && !self->isTunnelUp_) {
            self->launchOpenAttempt();
        }
    });
    time_->asyncAfter(queue_, sys::Timing::scaled(kBackoff[index]), retryWorkItem_);
}

// MARK: - Reading

void USBMuxClient::readLoop(std::weak_ptr<USBMuxClient> client, std::shared_ptr<dispatch::SerialQueue> queue,
                            SocketRef socket, uint64_t gen, uint32_t id,
                            std::shared_ptr<std::atomic<bool>> stopped) {
    const net::Socket* identity = socket.get();
    std::string reason;
    if (stopped->load()) {
        reason = "closed";
    } else {
        std::vector<uint8_t> buffer(kReadBufferSize);
        // Read, not handed over yet: the start of a frame whose rest is on its way (a frame may
        // reach the socket in pieces: the phone's writes, the relay's transfers). The client's
        // queue gets whole frames, so it wakes once per frame, not once per read; it could do
        // nothing with a part anyway.
        std::vector<uint8_t> pending;
        while (reason.empty()) {
            net::IoResult r = socket->readSome(buffer.data(), buffer.size());
            switch (r.status) {
            case net::IoResult::Status::ok: {
                pending.insert(pending.end(), buffer.begin(),
                               buffer.begin() + static_cast<std::ptrdiff_t>(r.bytes));
                const size_t whole = TunnelFrame::wholeFramesLength(pending);
                if (whole > 0) {
                    std::vector<uint8_t> bytes;
                    if (whole == pending.size()) {
                        bytes.swap(pending);
                    } else {
                        const auto end = pending.begin() + static_cast<std::ptrdiff_t>(whole);
                        bytes.assign(pending.begin(), end);
                        pending.erase(pending.begin(), end);
                    }
                    // Parsing a frame is short, so an idle client queue takes it on this
                    // thread instead of being woken for it.
                    queue->asyncOrRunHere([client, bytes = std::move(bytes), gen, identity]() mutable {
                        if (auto self = client.lock()) self->deliver(std::move(bytes), gen, identity);
                    });
                }
                if (stopped->load()) reason = "closed";
                break;
            }
            case net::IoResult::Status::closed:
                reason = "EOF";
                break;
            case net::IoResult::Status::interrupted:
                break;
            case net::IoResult::Status::timedOut:
                reason = "read timed out";
                break;
            case net::IoResult::Status::error:
                reason = "read error " + std::to_string(r.error) + " (" + errorText(r.error) + ")";
                break;
            }
        }
    }
    // Release the descriptor before reporting, so that it is closed once the client let go too.
    socket.reset();
    queue->async([client, gen, identity, reason, id] {
        if (auto self = client.lock()) self->handleReadEnd(gen, identity, reason, id);
    });
}

void USBMuxClient::deliver(std::vector<uint8_t> bytes, uint64_t gen, const net::Socket* socket) {
    if (gen != tunnelGen_ || socket != tunnelSocket_.get()) return; // late read from a closed tunnel
    // The watchdog's reference time advances when whole frames are delivered, not with each
    // partial read.
    lastDataAt_ = time_->now();
    // Only arriving data resets the back-off. A tunnel that opens and drops again without
    // delivering anything keeps lengthening the pauses.
    if (!tunnelGotData_) {
        tunnelGotData_ = true;
        retryAttempt_ = 0;
    }
    if (tunnelBuffer_.empty()) {
        tunnelBuffer_ = std::move(bytes);
    } else {
        tunnelBuffer_.insert(tunnelBuffer_.end(), bytes.begin(), bytes.end());
    }
    parseBuffer();
}

// The watchdog wakes once per silent period at most: when it finds data came since it was armed,
// it sleeps again for what is left of the period counted from that data.
void USBMuxClient::armWatchdog(dispatch::Duration delay) {
    if (watchdogItem_) watchdogItem_->cancel();
    watchdogItem_ = dispatch::WorkItem::make([weak = weak_from_this(), gen = tunnelGen_] {
        if (auto self = weak.lock()) self->watchdogFired(gen);
    });
    time_->asyncAfter(queue_, delay, watchdogItem_);
}

void USBMuxClient::watchdogFired(uint64_t gen) {
    if (gen != tunnelGen_ || !isTunnelUp_) return;
    watchdogItem_.reset();
    const dispatch::Duration period = sys::Timing::scaled(kReceiveTimeout);
    const dispatch::Duration silent = time_->now() - lastDataAt_;
    if (silent < period) {
        // Armed at 0 s with the last data at 2 s, the watchdog wakes at 3 s, finds 1 s of silence
        // and sleeps another 2 s, until 5 s.
        armWatchdog(period - silent);
        return;
    }
    // Passes the current generation and socket, so the drop is accepted; the read loop's own
    // report follows later and is ignored as out of date.
    handleReadEnd(gen, tunnelSocket_.get(), "watchdog: no data for 3s", deviceID_);
}

void USBMuxClient::parseBuffer() {
    // The delegate runs inside the parser and may close the tunnel (which empties the buffer),
    // so the parser works on a buffer of its own that goes back only if the tunnel is unchanged.
    const uint64_t gen = tunnelGen_;
    std::vector<uint8_t> buffer = std::move(tunnelBuffer_);
    tunnelBuffer_.clear();
    TunnelFrameParser::parseTunnelFrames(buffer, counters_, *this);
    // What the parser left is the start of an unfinished frame. If the tunnel changed during
    // parsing, those bytes belong to an old stream and are dropped.
    if (gen == tunnelGen_) tunnelBuffer_ = std::move(buffer);
}

void USBMuxClient::handleReadEnd(uint64_t gen, const net::Socket* socket, const std::string& reason,
                                 uint32_t id) {
    // The first report of a tunnel's end wins: closeTunnel raises the generation, so a second one
    // stops here and cannot schedule another retry.
    if (gen != tunnelGen_ || socket != tunnelSocket_.get()) return;
    appLog().standard("QuorviMac: tunnel dropped (" + reason + ")");
    closeTunnel(true);
    if (currentDeviceID_ && *currentDeviceID_ == id && !stopped_->load()) scheduleRetry(id);
}

void USBMuxClient::closeTunnel(bool notify) {
    SocketRef control;
    {
        dispatch::MutexLocker lock(ctlLock_);
        control = std::move(controlSocket_);
        controlSocket_.reset();
    }
    if (control) {
        // Let go of it behind the writes already queued, which then fail against the shut-down
        // socket and are ignored by generation.
        writeQueue_->async([control]() mutable { control.reset(); });
    }
    if (tunnelSocket_) {
        tunnelSocket_->shutdownBoth(); // wakes the read loop, which holds the last reference
        tunnelSocket_.reset();
    }
    if (watchdogItem_) watchdogItem_->cancel();
    watchdogItem_.reset();
    ++tunnelGen_;
    tunnelBuffer_.clear();
    if (isTunnelUp_) {
        isTunnelUp_ = false;
        if (onTunnelClosed_) onTunnelClosed_();
        if (notify) {
            postToDelegateOnMain(
                [](USBMuxClientDelegate& d, USBMuxClient& c) { d.muxClientDidDisconnect(c); });
        }
    }
}

// MARK: - Frame content (on queue, from the parser)

void USBMuxClient::tunnelDidReceiveParameterSets(std::vector<uint8_t> payload, bool isHEVC) {
    // Parameter sets and video frames go to the delegate directly on queue_, which keeps them in
    // stream order; a slow delegate holds up parsing and the watchdog.
    if (auto d = delegate_.lock()) d->muxClientDidReceiveParameterSets(*this, std::move(payload), isHEVC);
}

void USBMuxClient::tunnelDidReceiveNALUnit(std::vector<uint8_t> payload, uint32_t timestampMs, bool isHEVC) {
    if (auto d = delegate_.lock())
        d->muxClientDidReceiveNALUnit(*this, std::move(payload), timestampMs, isHEVC);
}

void USBMuxClient::tunnelDidReceiveStatus(std::vector<uint8_t> payload) {
    // std::function requires a copyable callable, so the payload is shared instead of copied with
    // it. The call runs at most once and may therefore move the bytes out.
    auto shared = std::make_shared<std::vector<uint8_t>>(std::move(payload));
    postToDelegateOnMain([shared](USBMuxClientDelegate& d, USBMuxClient& c) {
        d.muxClientDidReceiveStatus(c, std::move(*shared));
    });
}

void USBMuxClient::postToDelegateOnMain(std::function<void(USBMuxClientDelegate&, USBMuxClient&)> call) {
    // The delegate is picked now, so a later setDelegate does not redirect calls already posted. A
    // call is dropped if the client or the delegate is gone when its turn comes.
    std::weak_ptr<USBMuxClientDelegate> delegate = delegate_;
    if (delegate.expired()) return;
    dispatch::MainQueue::shared().async([weak = weak_from_this(), delegate, call = std::move(call)] {
        auto self = weak.lock();
        auto d = delegate.lock();
        if (self && d) call(*d, *self);
    });
}

// MARK: - Commands

bool USBMuxClient::sendCommand(const std::string& cmd, const CommandParams& params) {
    std::optional<std::string> json = ControlCommand::encodeJSON(cmd, params);
    if (!json) {
        appLog().standard("QuorviMac: sendCommand JSON encode failed cmd=" + cmd);
        return false;
    }
    auto frame = std::make_shared<const std::vector<uint8_t>>(ControlCommand::frame(*json));

    bool queued = false;
    {
        dispatch::MutexLocker lock(ctlLock_);
        if (!controlSocket_) {
            // no tunnel
        } else if (pendingControlWrites_ >= kMaxPendingControlWrites) {
            const int pending = pendingControlWrites_;
            lock.unlock();
            appLog().standard("QuorviMac: control write refused — " + std::to_string(pending) +
                              " already pending (peer not reading?)");
        } else {
            ++pendingControlWrites_;
            writeQueue_->async([weak = weak_from_this(), queue = queue_, time = time_, s = controlSocket_,
                                g = controlGen_, frame] { writeFrame(weak, queue, *time, s, g, *frame); });
            queued = true;
        }
    }

    const std::string bytes = std::to_string(json->size());
    if (queued) {
        appLog().standard("QuorviMac: sendCommand queued cmd=" + cmd + " bytes=" + bytes);
    } else {
        appLog().standard("QuorviMac: sendCommand failed (tunnel down?) cmd=" + cmd + " bytes=" + bytes);
    }
    return queued;
}

void USBMuxClient::writeFrame(std::weak_ptr<USBMuxClient> client,
                              std::shared_ptr<dispatch::SerialQueue> queue, const dispatch::TimeSource& time,
                              SocketRef socket, uint64_t gen, const std::vector<uint8_t>& frame) {
    const auto deadline = time.now() + sys::Timing::scaled(kWriteDeadline);
    const net::IoResult written =
        socket->writeAll(frame.data(), frame.size(), deadline, [&time] { return time.now(); });
    const int error = written.ok() ? 0 : (written.error != 0 ? written.error : EIO);
    socket.reset();

    auto self = client.lock();
    if (!self) return;
    {
        dispatch::MutexLocker lock(self->ctlLock_);
        --self->pendingControlWrites_;
    }
    if (error != 0) {
        queue->async([client, gen, error] {
            if (auto self = client.lock()) self->handleControlWriteFailed(gen, error);
        });
    }
}

void USBMuxClient::handleControlWriteFailed(uint64_t gen, int error) {
    if (gen != tunnelGen_ || !isTunnelUp_) return; // the tunnel it concerned is gone
    appLog().standard("QuorviMac: control write failed (errno " + std::to_string(error) + ": " +
                      errorText(error) + ") — dropping tunnel");
    // Part of the frame may already have been sent, so the tunnel is replaced rather than the
    // write repeated. Further failures from the same tunnel then fail the generation check above.
    closeTunnel(true);
    if (currentDeviceID_ && !stopped_->load()) scheduleRetry(*currentDeviceID_);
}

} // namespace qv::link
