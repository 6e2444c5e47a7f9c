#include "app/link/USBMuxListener.h"

#include "app/AppLog.h"
#include "app/link/USBMuxCodec.h"
#include "platform/dispatch/GlobalQueue.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/plist/PlistXml.h"
#include "platform/sys/Timing.h"

#include <chrono>
#include <set>
#include <span>

namespace qv::link {

namespace {

constexpr size_t kReadChunk = 65536;
constexpr auto kRetryPause = std::chrono::seconds(2);
// A notification longer than the largest reply the daemon may send can only be a broken
// stream; waiting for its end would let the buffer grow without bound.
constexpr uint32_t kMaxNotificationLength = USBMuxCodec::kMaxListReplyLength;

} // namespace

std::shared_ptr<USBMuxListener> USBMuxListener::create() {
    return std::shared_ptr<USBMuxListener>(new USBMuxListener());
}

USBMuxListener::USBMuxListener()
    : queue_(dispatch::SerialQueue::create("com.lantrel.usbmux.listener", dispatch::QoS::userInitiated)) {}

void USBMuxListener::setDelegate(std::weak_ptr<USBMuxListenerDelegate> delegate) {
    queue_->sync([&] { delegate_ = std::move(delegate); });
}

std::vector<USBMuxDevice> USBMuxListener::devices() const {
    std::vector<USBMuxDevice> out;
    queue_->sync([&] {
        for (const auto& [id, device] : devices_)
            out.push_back(device);
    });
    return out;
}

void USBMuxListener::start() {
    dispatch::MutexLocker guard(loopLock_);
    stopped = false;
    if (loopRunning_) return;
    loopRunning_ = true;
    dispatch::GlobalQueue::async(dispatch::QoS::userInitiated,
                                 [self = shared_from_this()] { self->runLoop(); });
}

void USBMuxListener::stop() {
    {
        // Under the lock the descriptor cannot be closed (and its number reused) between
        // reading it and shutting it down.
        dispatch::MutexLocker guard(loopLock_);
        stopped = true;
        net::Socket::shutdownBoth(listenFD.load());
    }
    loopChanged_.notify_all();
}

bool USBMuxListener::waitUntilStopped(dispatch::Duration timeout) {
    dispatch::MutexLocker lock(loopLock_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (loopRunning_)
        if (loopChanged_.wait_until(lock.native(), deadline) == std::cv_status::timeout) return !loopRunning_;
    return true;
}

bool USBMuxListener::finishLoopIfStopped() {
    {
        dispatch::MutexLocker guard(loopLock_);
        if (!stopped) return false;
        loopRunning_ = false;
    }
    loopChanged_.notify_all();
    return true;
}

void USBMuxListener::pause() {
    dispatch::MutexLocker lock(loopLock_);
    const auto deadline = std::chrono::steady_clock::now() + sys::Timing::scaled(kRetryPause);
    while (!stopped.load() && loopChanged_.wait_until(lock.native(), deadline) == std::cv_status::no_timeout) {
    }
}

bool USBMuxListener::adoptListenSocket(int fd) {
    dispatch::MutexLocker guard(loopLock_);
    if (stopped) return false;
    listenFD = fd;
    return true;
}

void USBMuxListener::releaseListenSocket(net::Socket& socket) {
    dispatch::MutexLocker guard(loopLock_);
    socket.close();
    listenFD = -1;
}

void USBMuxListener::runLoop() {
    while (!finishLoopIfStopped())
        connectionPass();
}

// One pass of the connection loop: returns after a failure and its pause, after the
// connection dropped and the pause that follows, or once stopped.
void USBMuxListener::connectionPass() {
    reconcileWithDaemon();
    if (stopped) return;

    auto socket = USBMuxCodec::openMuxSocket();
    if (!socket) {
        if (socket.error() != lastOpenFailure_) {
            lastOpenFailure_ = socket.error();
            appLog().standard("QuorviMac: usbmuxd socket unavailable: " + lastOpenFailure_);
        }
        appLog().standard("QuorviMac: cannot open usbmuxd socket — retrying in 2s");
        pause();
        return;
    }
    lastOpenFailure_.clear();
    if (!adoptListenSocket(socket->fd())) return;

    if (!USBMuxCodec::sendMuxMessage(*socket, USBMuxCodec::listenRequest())) {
        releaseListenSocket(*socket);
        pause();
        return;
    }
    appLog().standard("QuorviMac: connected to usbmuxd, sent Listen");

    // Anything attached between the first list and the Listen shows up here.
    reconcileWithDaemon();

    readNotifications(*socket);

    releaseListenSocket(*socket);
    if (stopped) return;
    appLog().standard("QuorviMac: listen connection dropped — retrying in 2s");
    pause();
}

void USBMuxListener::readNotifications(net::Socket& socket) {
    std::vector<uint8_t> buffer;
    std::vector<uint8_t> chunk(kReadChunk);
    while (!stopped) {
        net::IoResult r = socket.readSome(chunk.data(), chunk.size());
        if (r.status == net::IoResult::Status::interrupted) continue;
        if (r.status != net::IoResult::Status::ok) return;
        buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(r.bytes));

        size_t offset = 0;
        while (buffer.size() - offset >= USBMuxCodec::kHeaderSize) {
            const USBMuxCodec::Header header = USBMuxCodec::readHeader(&buffer[offset]);
            const uint32_t length = header.length;
            // A length below the header's own size can never be consumed and one beyond
            // any message the daemon sends cannot be a real message: the stream is lost,
            // so drop the connection and start over.
            if (length < USBMuxCodec::kHeaderSize || length > kMaxNotificationLength) return;
            if (buffer.size() - offset < length) break;
            if (auto checked = USBMuxCodec::checkHeader(header); !checked) {
                logDropped(checked.error());
            } else {
                std::span<const uint8_t> payload(buffer.data() + offset + USBMuxCodec::kHeaderSize,
                                                 length - USBMuxCodec::kHeaderSize);
                if (auto root = plist::PlistXml::parse(payload); root && root->isDictionary())
                    handleNotification(*root->dictionary());
                else
                    logDropped("not a property-list dictionary (" + std::to_string(payload.size()) + " bytes)");
            }
            offset += length;
        }
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(offset));
    }
}

void USBMuxListener::handleNotification(const plist::Dictionary& message) {
    const auto* type = plist::find(message, "MessageType");
    if (!type || !type->isString()) {
        logDropped("notification without a MessageType");
        return;
    }

    if (*type->string() == "Attached") {
        auto device = USBMuxCodec::parseDeviceRecord(message);
        if (!device) {
            // A network attachment is not for this application; anything else is malformed.
            if (device.error().rfind("not a USB attachment", 0) != 0)
                logDropped("Attached: " + device.error());
            return;
        }
        appLog().standard("QuorviMac: device attached DeviceID=" + std::to_string(device->deviceID));
        queue_->sync([&] {
            if (stopped || devices_.count(device->deviceID)) return;
            insertDevice(*device);
        });
    } else if (*type->string() == "Detached") {
        auto deviceID = USBMuxCodec::deviceIDNumber(plist::find(message, "DeviceID"));
        if (!deviceID) {
            logDropped("Detached: " + deviceID.error());
            return;
        }
        appLog().standard("QuorviMac: device detached DeviceID=" + std::to_string(*deviceID));
        queue_->sync([&] {
            if (devices_.count(*deviceID)) removeDevice(*deviceID);
        });
        reconcileWithDaemon();
    }
}

void USBMuxListener::reconcileWithDaemon() {
    auto list = USBMuxCodec::listMuxDevices();
    if (!list) return;
    queue_->sync([&] { reconcile(*list); });
}

// On queue_.
void USBMuxListener::reconcile(const std::vector<USBMuxDevice>& list) {
    std::set<uint32_t> present;
    for (const auto& device : list)
        present.insert(device.deviceID);

    std::vector<uint32_t> gone;
    for (const auto& [id, device] : devices_)
        if (!present.count(id)) gone.push_back(id);
    for (uint32_t id : gone)
        removeDevice(id);

    for (const auto& device : list) {
        if (stopped) break;
        if (!devices_.count(device.deviceID)) insertDevice(device);
    }
}

// On queue_.
void USBMuxListener::insertDevice(const USBMuxDevice& device) {
    devices_.emplace(device.deviceID, device);
    dispatch::MainQueue::shared().async([delegate = delegate_, device] {
        if (auto d = delegate.lock()) d->listenerDidAttach(device);
    });
}

// On queue_.
void USBMuxListener::removeDevice(uint32_t deviceID) {
    devices_.erase(deviceID);
    dispatch::MainQueue::shared().async([delegate = delegate_, deviceID] {
        if (auto d = delegate.lock()) d->listenerDidDetach(deviceID);
    });
}

} // namespace qv::link

namespace qv::link {

// What the daemon sent that was dropped: the first lines, then every hundredth, so that a
// daemon gone wrong cannot flood the log. The loop's thread only.
void USBMuxListener::logDropped(const std::string& what) {
    const uint64_t n = ++droppedMessages_;
    if (n <= 5 || n % 100 == 0)
        appLog().standard("QuorviMac: usbmuxd message dropped: " + what + " (" + std::to_string(n) + " so far)");
}

} // namespace qv::link
