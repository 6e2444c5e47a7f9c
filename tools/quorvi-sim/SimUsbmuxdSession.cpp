/*
 * Serves one client of the daemon: a thread answers requests in turn until a Listen or an accepted
 * Connect takes the connection over. A relay adds two threads, one copying from client to phone
 * and one running the port's service, while the serving thread copies from phone to client.
 * shutdown() only ends the sockets, which makes blocked reads return; join() then waits for the
 * threads.
 */
#include "tools/quorvi-sim/SimUsbmuxdSession.h"

#include "platform/io/ByteOrder.h"
#include "tools/quorvi-sim/SimUsbmuxdWire.h"

#include <chrono>

namespace qv::sim {

namespace {

// Notifications are sent under the daemon's state lock, so this limits how long a client that does
// not read can hold up the daemon with one message.
constexpr auto kWriteBound = std::chrono::seconds(2);
constexpr size_t kRelayChunk = 64 * 1024;

enum ResultNumber : int64_t { ok = 0, badCommand = 1, badDevice = 2, connectionRefused = 3 };

std::optional<int64_t> integerEntry(const plist::Dictionary& dict, const char* key) {
    const auto* v = plist::find(dict, key);
    if (!v) return std::nullopt;
    return v->numberAsInteger();
}

} // namespace

SimUsbmuxdSession::SimUsbmuxdSession(SimUsbmuxd& daemon, net::Socket client)
    : daemon_(daemon), client_(std::move(client)) {}

SimUsbmuxdSession::~SimUsbmuxdSession() {
    shutdown();
    join();
}

void SimUsbmuxdSession::start() {
    thread_ = std::thread([this] { serve(); });
}

bool SimUsbmuxdSession::send(const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) return false;
    bool sent;
    {
        std::lock_guard<std::mutex> guard(writeLock_);
        sent = client_.writeAll(bytes.data(), bytes.size(), std::chrono::steady_clock::now() + kWriteBound).ok();
    }
    // A message may have been written in part, after which the client could not find the start of
    // the next one, so the connection is ended.
    if (!sent) shutdown();
    return sent;
}

void SimUsbmuxdSession::shutdown() {
    std::lock_guard<std::mutex> guard(stateLock_);
    // Remembered for handleConnect(), which may create phoneSide_ only after this call.
    shutDown_ = true;
    client_.shutdownBoth();
    if (phoneSide_.valid()) phoneSide_.shutdownBoth();
}

void SimUsbmuxdSession::join() {
    // Skips the calling thread, since a thread cannot join itself.
    for (std::thread* t : {&thread_, &upstream_, &service_})
        if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
}

// Both flags are needed: the service may go on working after the relay has ended.
bool SimUsbmuxdSession::finished() const {
    return serveDone_ && serviceDone_;
}

void SimUsbmuxdSession::serve() {
    while (auto message = SimUsbmuxdWire::read(client_)) {
        // Only the property-list protocol is spoken here.
        if (message->version != SimUsbmuxdWire::kVersion || message->type != SimUsbmuxdWire::kPlistMessage)
            break;
        auto request = message->dictionary();
        if (!request) break;
        const std::string type = message->messageType();

        if (type == "Listen") {
            if (daemon_.beginListening(*this, message->tag)) drainUntilClosed();
            break;
        }
        if (type == "ListDevices") {
            if (!send(SimUsbmuxdWire::encode(SimUsbmuxdWire::deviceList(daemon_.phones()), message->tag)))
                break;
            continue;
        }
        if (type == "Connect") {
            if (handleConnect(*request, message->tag)) break; // relayed until the end
            continue;
        }
        if (!send(SimUsbmuxdWire::encode(SimUsbmuxdWire::result(badCommand), message->tag))) break;
    }
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        shutDown_ = true;
        client_.shutdownBoth();
        if (phoneSide_.valid()) phoneSide_.shutdownBoth();
    }
    // The sockets ended above let the upstream copy return. The service's thread is left to
    // join(), as it may take longer.
    if (upstream_.joinable()) upstream_.join();
    serveDone_ = true;
    daemon_.sessionChanged();
}

// True once the connection has been relayed (and the relay has ended); false when the
// Connect was refused and the client may send another request.
bool SimUsbmuxdSession::handleConnect(const plist::Dictionary& request, uint32_t tag) {
    // Inverts send(): false means the refusal was delivered and another request may follow, true
    // that the client is lost and serve() should stop.
    auto refuse = [&](int64_t number) {
        return !send(SimUsbmuxdWire::encode(SimUsbmuxdWire::result(number), tag));
    };
    auto deviceID = integerEntry(request, "DeviceID");
    auto portNumber = integerEntry(request, "PortNumber");
    if (!deviceID || !portNumber) return refuse(badCommand);
    auto phone = daemon_.phoneByID(static_cast<uint32_t>(*deviceID));
    if (!phone) return refuse(badDevice);
    const auto raw = static_cast<uint16_t>(*portNumber);
    // PortNumber arrives in network byte order: 11017 (0x2B09) in the request means port 2347
    // (0x092B).
    const auto port = io::ByteOrder::swap16(raw);
    auto service = daemon_.serviceFor(*phone, port);
    if (!service || !service->serve || (service->accepting && !service->accepting(*phone)))
        return refuse(connectionRefused);

    auto pair = net::Socket::pair();
    if (!pair) return refuse(connectionRefused);
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        phoneSide_ = std::move(pair->first);
        // A shutdown() that came earlier could not reach this socket, so it is ended here.
        if (shutDown_) phoneSide_.shutdownBoth();
    }
    // Set before the second look-up below, so that from here on a detach can find this relay by
    // its id.
    relayDevice_ = phone->deviceID;
    relaying_ = true;
    // A detach between the look-up and now must still end this relay.
    if (!daemon_.phoneByID(phone->deviceID)) shutdown();
    daemon_.sessionChanged();

    // The result must go out before any copying starts, or the service's first bytes could reach
    // the client ahead of it.
    if (!send(SimUsbmuxdWire::encode(SimUsbmuxdWire::result(ok), tag))) return true;

    // Cleared before the thread starts; afterwards it could overwrite the true set by a service
    // that returns at once.
    serviceDone_ = false;
    service_ =
        std::thread([this, serve = service->serve, socket = std::move(pair->second), p = *phone]() mutable {
            serve(std::move(socket), p);
            serviceDone_ = true;
            daemon_.sessionChanged();
        });
    upstream_ = std::thread([this] { relay(client_, phoneSide_); });
    relay(phoneSide_, client_);
    return true;
}

// Copies one direction until it ends, then ends both, as the daemon drops a connection
// when either the phone or the client closes it.
void SimUsbmuxdSession::relay(net::Socket& from, net::Socket& to) {
    std::vector<uint8_t> buffer(kRelayChunk);
    for (;;) {
        net::IoResult r = from.readSome(buffer.data(), buffer.size());
        if (r.status == net::IoResult::Status::interrupted) continue;
        if (r.status != net::IoResult::Status::ok) break;
        if (!to.writeAll(buffer.data(), r.bytes)) break;
    }
    // Also wakes the copy in the other direction, whose read would otherwise go on waiting.
    shutdown();
}

// Notifications are written from other threads; reading here, with whatever arrives thrown away,
// is how the end of the connection is noticed.
void SimUsbmuxdSession::drainUntilClosed() {
    uint8_t buffer[256];
    for (;;) {
        net::IoResult r = client_.readSome(buffer, sizeof buffer);
        if (r.status == net::IoResult::Status::interrupted || r.status == net::IoResult::Status::ok) continue;
        return;
    }
}

} // namespace qv::sim
