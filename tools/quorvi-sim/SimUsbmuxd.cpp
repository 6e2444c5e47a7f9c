/*
 * Runs the daemon's accept thread and holds what its sessions share: the attached phones, the port
 * services and the list of sessions. An accepted client becomes a session with a thread of its
 * own, which calls back here to look up phones and services or to become a listener. stateLock_
 * guards the shared state and may be held while a session's own locks are taken, so a session must
 * not call in here while holding one of those. runLock_ is taken before stateLock_ and keeps
 * start() and stop() apart.
 */
#include "tools/quorvi-sim/SimUsbmuxd.h"

#include "platform/log/Logger.h"
#include "tools/quorvi-sim/SimUsbmuxdSession.h"
#include "tools/quorvi-sim/SimUsbmuxdWire.h"

#include <algorithm>
#include <cstdio>

namespace qv::sim {

namespace {

void logInfo(const std::string& line) {
    static const log::Logger logger("com.lantrel.quorvi-sim", "usbmuxd");
    logger.info("quorvi-sim[usbmuxd]: " + line);
}

std::string describe(const SimUsbmuxd::Phone& phone) {
    std::string text =
        "\"" + phone.name + "\" DeviceID=" + std::to_string(phone.deviceID) + " serial=" + phone.serial;
    if (phone.connectionType != "USB") text += " connection=" + phone.connectionType;
    return text;
}

} // namespace

SimUsbmuxd::SimUsbmuxd() = default;

SimUsbmuxd::~SimUsbmuxd() {
    stop();
}

sys::Result<void> SimUsbmuxd::start(const std::string& socketPath) {
    std::lock_guard<std::mutex> run(runLock_);
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (running_) return sys::Failure("already running on " + socketPath_);
    }
    auto listener = net::Listener::bindUnix(socketPath);
    if (!listener)
        return sys::Failure("cannot listen on " + socketPath + " (path too long, in use, or not writable)");
    socketPath_ = socketPath;
    listener_ = std::move(listener);
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        // Set before the accept thread starts, because acceptLoop() drops its client and returns
        // when it finds running_ false.
        running_ = true;
    }
    acceptThread_ = std::thread([this] { acceptLoop(); });
    logInfo("listening on " + socketPath);
    return {};
}

void SimUsbmuxd::stop() {
    std::lock_guard<std::mutex> run(runLock_);
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (!running_) return;
        // Cleared first, so that the accept loop cannot add a session after the list has been
        // taken below.
        running_ = false;
    }
    // Makes the blocked accept() return so the thread can be joined. The listener itself must stay
    // until then, as the loop still uses it.
    listener_->shutdown();
    if (acceptThread_.joinable()) acceptThread_.join();
    listener_.reset(); // closes the socket and removes its file

    std::vector<std::shared_ptr<SimUsbmuxdSession>> sessions;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        // Taken out of the shared list so that the joins happen without stateLock_: ending
        // sessions call sessionChanged(), which needs it.
        sessions.swap(sessions_);
    }
    // All are told to end before the first join, so they wind down side by side instead of one
    // after another.
    for (auto& s : sessions)
        s->shutdown();
    for (auto& s : sessions)
        s->join();
    sessions.clear();
    stateChanged_.notify_all();
    logInfo("stopped");
}

bool SimUsbmuxd::running() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return running_;
}

std::string SimUsbmuxd::socketAddress() const {
    return "UNIX:" + socketPath_;
}

void SimUsbmuxd::acceptLoop() {
    while (auto client = listener_->accept()) {
        // Finished sessions are collected only here, when another client arrives, or by stop();
        // until then they stay in the list.
        reapFinishedSessions();
        auto session = std::make_shared<SimUsbmuxdSession>(*this, std::move(*client));
        {
            std::lock_guard<std::mutex> guard(stateLock_);
            if (!running_) return;
            // Listed before its thread starts, so a session that handles Listen at once is already
            // among those notifyListeners() walks.
            sessions_.push_back(session);
        }
        session->start();
    }
}

void SimUsbmuxd::reapFinishedSessions() {
    std::vector<std::shared_ptr<SimUsbmuxdSession>> done;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        // Moves the finished sessions to the end and keeps the order of the rest: with A and C
        // finished, A B C becomes B A C, and the tail A C is taken out.
        auto it = std::stable_partition(sessions_.begin(), sessions_.end(),
                                        [](const auto& s) { return !s->finished(); });
        done.assign(std::make_move_iterator(it), std::make_move_iterator(sessions_.end()));
        sessions_.erase(it, sessions_.end());
    }
    // Joined outside the lock: a session sets its done flag just before sessionChanged(), so its
    // thread may still be waiting for stateLock_.
    for (auto& s : done)
        s->join();
}

// Names need not be unique. A second attach under the same name adds another phone with a new id
// and, if no serial is given, the same derived serial.
SimUsbmuxd::Phone SimUsbmuxd::attach(const std::string& name, std::string serial,
                                     std::string connectionType) {
    std::lock_guard<std::mutex> guard(stateLock_);
    Phone phone;
    phone.deviceID = nextDeviceID_++;
    phone.name = name;
    phone.serial = serial.empty() ? serialForName(name) : std::move(serial);
    phone.connectionType = connectionType.empty() ? "USB" : std::move(connectionType);
    phones_.push_back(phone);
    // Sent under the same lock that beginListening() holds, so a new listener learns of this phone
    // either from its first list or from this message, not from both.
    notifyListeners(SimUsbmuxdWire::encode(SimUsbmuxdWire::attached(phone)));
    logInfo("attached " + describe(phone));
    return phone;
}

bool SimUsbmuxd::detach(const std::string& name) {
    std::lock_guard<std::mutex> guard(stateLock_);
    auto it = std::find_if(phones_.begin(), phones_.end(), [&](const Phone& p) { return p.name == name; });
    return detachLocked(it);
}

bool SimUsbmuxd::detachID(uint32_t deviceID) {
    std::lock_guard<std::mutex> guard(stateLock_);
    auto it =
        std::find_if(phones_.begin(), phones_.end(), [&](const Phone& p) { return p.deviceID == deviceID; });
    return detachLocked(it);
}

// The caller holds stateLock_, and the iterator must come from phones_ under that same hold.
bool SimUsbmuxd::detachLocked(std::vector<Phone>::iterator it) {
    if (it == phones_.end()) return false;
    // Copied because the erase invalidates the iterator, while the id and the name are still
    // needed.
    Phone phone = *it;
    phones_.erase(it);
    notifyListeners(SimUsbmuxdWire::encode(SimUsbmuxdWire::detached(phone.deviceID)));
    // The phone has already left the list, so a Connect in progress is either found here by its
    // relay id or misses the phone when it looks it up again.
    for (auto& s : sessions_)
        if (s->relayDeviceID() == phone.deviceID) s->shutdown();
    logInfo("detached " + describe(phone));
    return true;
}

std::vector<SimUsbmuxd::Phone> SimUsbmuxd::phones() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return phones_;
}

std::optional<SimUsbmuxd::Phone> SimUsbmuxd::phone(const std::string& name) const {
    std::lock_guard<std::mutex> guard(stateLock_);
    for (const auto& p : phones_)
        if (p.name == name) return p;
    return std::nullopt;
}

std::optional<SimUsbmuxd::Phone> SimUsbmuxd::phoneByID(uint32_t deviceID) const {
    std::lock_guard<std::mutex> guard(stateLock_);
    for (const auto& p : phones_)
        if (p.deviceID == deviceID) return p;
    return std::nullopt;
}

void SimUsbmuxd::registerPortService(uint16_t port, PortService service) {
    std::lock_guard<std::mutex> guard(stateLock_);
    services_[port] = std::move(service);
}

void SimUsbmuxd::registerPortService(uint16_t port, std::function<void(net::Socket, const Phone&)> serve) {
    registerPortService(port, PortService{std::move(serve), {}});
}

void SimUsbmuxd::registerPortService(const std::string& serial, uint16_t port, PortService service) {
    std::lock_guard<std::mutex> guard(stateLock_);
    phoneServices_[{serial, port}] = std::move(service);
}

void SimUsbmuxd::unregisterPortService(uint16_t port) {
    std::lock_guard<std::mutex> guard(stateLock_);
    services_.erase(port);
}

void SimUsbmuxd::unregisterPortService(const std::string& serial, uint16_t port) {
    std::lock_guard<std::mutex> guard(stateLock_);
    phoneServices_.erase({serial, port});
}

// Returns a copy, so the session can run the callbacks without stateLock_ and an unregister
// meanwhile does not pull them away.
std::optional<SimUsbmuxd::PortService> SimUsbmuxd::serviceFor(const Phone& phone, uint16_t port) const {
    std::lock_guard<std::mutex> guard(stateLock_);
    if (auto it = phoneServices_.find({phone.serial, port}); it != phoneServices_.end()) return it->second;
    if (auto it = services_.find(port); it != services_.end()) return it->second;
    return std::nullopt;
}

bool SimUsbmuxd::beginListening(SimUsbmuxdSession& session, uint32_t tag) {
    bool ok;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        session.listening_ = true;
        ok = session.send(SimUsbmuxdWire::encode(SimUsbmuxdWire::result(0), tag));
        for (const auto& phone : phones_) {
            if (!ok) break;
            ok = session.send(SimUsbmuxdWire::encode(SimUsbmuxdWire::attached(phone)));
        }
    }
    stateChanged_.notify_all();
    return ok;
}

// A send can block for the session's write bound with stateLock_ held. One that fails shuts its
// session down but leaves it in the list, so the loop stays valid.
void SimUsbmuxd::notifyListeners(const std::vector<uint8_t>& message) {
    for (auto& s : sessions_)
        if (s->isListening()) s->send(message);
}

void SimUsbmuxd::sessionChanged() {
    { std::lock_guard<std::mutex> guard(stateLock_); }
    stateChanged_.notify_all();
}

int SimUsbmuxd::listenerCount() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return static_cast<int>(
        std::count_if(sessions_.begin(), sessions_.end(), [](const auto& s) { return s->isListening(); }));
}

int SimUsbmuxd::openRelayCount() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return static_cast<int>(
        std::count_if(sessions_.begin(), sessions_.end(), [](const auto& s) { return s->isRelaying(); }));
}

// Waits for exactly this many listeners, not at least this many, and returns false if the count
// still differs at the timeout.
bool SimUsbmuxd::waitForListeners(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(stateLock_);
    return stateChanged_.wait_for(lock, timeout, [&] {
        return std::count_if(sessions_.begin(), sessions_.end(),
                             [](const auto& s) { return s->isListening(); }) == count;
    });
}

std::string SimUsbmuxd::serialForName(const std::string& name) {
    uint64_t hash = 1469598103934665603ull; // FNV-1a
    // unsigned char keeps bytes from 0x80 up from being sign-extended into the upper bits of the
    // hash.
    for (unsigned char c : name) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char text[32];
    // Zero-padded to 16 digits, so the serial has 9 + 16 = 25 characters and fits the buffer with
    // its terminator.
    std::snprintf(text, sizeof text, "00008030-%016llX", static_cast<unsigned long long>(hash));
    return text;
}

} // namespace qv::sim
