#pragma once

#include "platform/net/Socket.h"
#include "platform/plist/PlistValue.h"
#include "tools/quorvi-sim/SimUsbmuxdWire.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qv::test {

// One accepted connection of a FakeMuxPeer, as a test script sees it: read the client's
// requests, send whatever bytes the test wants (well-formed or not), close.
class FakeMuxConnection {
public:
    using Message = sim::SimUsbmuxdWire::Message;

    FakeMuxConnection(net::Socket socket, int index, std::function<void(const Message&)> record);

    // 0 for the peer's first connection, and so on.
    int index() const { return index_; }

    // Reads one request and records it with the peer; nothing when the stream ends first.
    std::optional<Message> readRequest();
    // Reads one request and returns its "MessageType" (empty when none could be read).
    std::string readRequestType();

    bool send(const std::vector<uint8_t>& bytes);
    bool send(const std::string& bytes);
    // Header (length, version 1, type 8, tag) and the dictionary as XML.
    bool sendMessage(const plist::Dictionary& dict, uint32_t tag = 0);
    // Writes the bytes in pieces, pausing between them so that the client sees them in
    // separate reads.
    bool sendInPieces(const std::vector<uint8_t>& bytes, size_t pieceSize, std::chrono::milliseconds pause);

    // Blocks until the client closes its end (or the peer stops).
    void waitForClose();
    // Ends the connection (both directions); the descriptor is released with the object.
    void close();

private:
    net::Socket socket_;
    int index_;
    std::function<void(const Message&)> record_;
    std::mutex closeLock_;
};

} // namespace qv::test
