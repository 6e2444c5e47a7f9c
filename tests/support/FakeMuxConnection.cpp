/*
 * Gives a test script one end of a socket connection, to read requests in the simulator's wire
 * format and write messages or raw bytes. A request that was read is also passed to the record
 * callback, if there is one. close may come from another thread than the script's, so it shuts the
 * stream down and leaves the socket object in place.
 */
#include "tests/support/FakeMuxConnection.h"

#include <thread>

namespace qv::test {

FakeMuxConnection::FakeMuxConnection(net::Socket socket, int index,
                                     std::function<void(const Message&)> record)
    : socket_(std::move(socket)), index_(index), record_(std::move(record)) {}

std::optional<FakeMuxConnection::Message> FakeMuxConnection::readRequest() {
    auto message = sim::SimUsbmuxdWire::read(socket_);
    if (message && record_) record_(*message);
    return message;
}

std::string FakeMuxConnection::readRequestType() {
    auto message = readRequest();
    return message ? message->messageType() : std::string();
}

bool FakeMuxConnection::send(const std::vector<uint8_t>& bytes) {
    return socket_.writeAll(bytes.data(), bytes.size());
}

bool FakeMuxConnection::send(const std::string& bytes) {
    return socket_.writeAll(bytes.data(), bytes.size());
}

bool FakeMuxConnection::sendMessage(const plist::Dictionary& dict, uint32_t tag) {
    return send(sim::SimUsbmuxdWire::encode(dict, tag));
}

bool FakeMuxConnection::sendInPieces(const std::vector<uint8_t>& bytes, size_t pieceSize,
                                     std::chrono::milliseconds pause) {
    // Ten bytes with a pieceSize of 4 go out as 4, 4 and 2, with two pauses. pieceSize must be
    // above 0, or the loop would not advance.
    for (size_t at = 0; at < bytes.size(); at += pieceSize) {
        if (at > 0) std::this_thread::sleep_for(pause);
        size_t n = std::min(pieceSize, bytes.size() - at);
        if (!socket_.writeAll(bytes.data() + at, n)) return false;
    }
    return true;
}

void FakeMuxConnection::waitForClose() {
    uint8_t buffer[256];
    for (;;) {
        auto r = socket_.readSome(buffer, sizeof buffer);
        // Data still arriving is read and dropped; any other status ends the wait.
        if (r.status == net::IoResult::Status::ok || r.status == net::IoResult::Status::interrupted) continue;
        return;
    }
}

void FakeMuxConnection::close() {
    std::lock_guard<std::mutex> guard(closeLock_);
    socket_.shutdownBoth();
}

} // namespace qv::test
