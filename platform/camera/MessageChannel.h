#pragma once

#include "platform/camera/CameraMessage.h"
#include "platform/dispatch/IoLoop.h"
#include "platform/camera/MessageFramer.h"

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace qv::camera {

// One connected, non-blocking Unix stream socket that exchanges CameraMessages, with
// descriptors passed beside the bytes. Incoming bytes are framed and decoded; any framing or
// decoding error closes the channel. Outgoing messages are queued and written as the socket
// accepts them, so a slow peer never blocks the queue; a peer that lets more than the output
// limit pile up is closed.
//
// Every method runs on the loop's queue but `send`, `isOpen` and the queued counts, which
// any thread may call; the handlers are called on the loop's queue. A message sent from
// another thread is written from that thread when nothing waits before it (saving the loop a
// wake-up), else queued behind what waits, and the loop writes the rest: the order of the
// calls is the order on the wire. `outputLock` guards the outgoing queue and the descriptor
// while a message is written, so no message is written once close() has let the socket go.
class MessageChannel : public std::enable_shared_from_this<MessageChannel> {
public:
    struct Close {
        std::string reason;
        // The peer ended the connection between messages (or we closed it): not a fault.
        bool orderly = false;
    };
    struct Handlers {
        std::function<void(CameraMessage&&, std::vector<io::UniqueFd>&&)> onMessage;
        std::function<void(const Close&)> onClose; // once
    };

    static std::shared_ptr<MessageChannel> create(std::shared_ptr<dispatch::IoLoop> loop, io::UniqueFd socket,
                                                  size_t maxOutputBytes = 4 * 1024 * 1024);
    ~MessageChannel();

    // Starts reading and writing.
    void start(Handlers handlers);

    // Any thread: writes a message with an optional descriptor (borrowed: `keepalive` must keep
    // it open until it is sent), or queues what the socket does not take yet. False when the
    // channel is closed or closing. A failure found while sending closes the channel on a later
    // turn of the loop's queue, never inside this call, so callers may send while iterating
    // over their own state.
    bool send(const CameraMessage& message, int fd = -1, std::shared_ptr<const void> keepalive = nullptr);

    // Closes the socket; onClose gets `reason` (orderly when `orderly`). No-op once closed.
    void close(std::string reason, bool orderly = false);

    bool isOpen() const;
    // Messages not yet completely written.
    size_t queuedMessages() const;
    size_t queuedDescriptors() const;
    int fd() const { return socket_.get(); }
    // On the loop: bytes of an incomplete incoming message that wait for the rest, and how
    // many messages have come in whole (so that a caller can tell one incomplete message that
    // stays from a stream of messages).
    size_t incompleteBytes() const { return framer_.buffered(); }
    uint64_t receivedMessages() const { return receivedMessages_; }

private:
    struct Outgoing {
        std::vector<uint8_t> bytes;
        int fd = -1;
        std::shared_ptr<const void> keepalive;
        size_t offset = 0;
    };

    MessageChannel(std::shared_ptr<dispatch::IoLoop> loop, io::UniqueFd socket, size_t maxOutputBytes);
    void onReady(uint32_t events);
    void readAvailable();
    void flush();
    // With outputLock held. `dropped` takes what a close drops, to be let go after the lock.
    void flushLocked(std::deque<Outgoing>& dropped);
    void closeSoonLocked(std::string reason, std::deque<Outgoing>& dropped);
    // On the loop.
    void setOutputWatched(bool wanted);

    std::shared_ptr<dispatch::IoLoop> loop_;
    size_t maxOutputBytes_;

    // Set on the loop under outputLock; read there without it.
    io::UniqueFd socket_;

    // The loop's.
    uint64_t watch_ = 0;
    Handlers handlers_;
    MessageFramer framer_;
    bool outputWatched_ = false; // while messages wait for room in the socket
    bool readScheduled_ = false;
    uint64_t receivedMessages_ = 0;

    mutable std::mutex outputLock; // guards the fields below, and writes to socket_
    std::deque<Outgoing> outgoing_;
    size_t queuedBytes_ = 0;
    size_t queuedFds_ = 0;
    std::atomic<bool> closing_{false}; // written under outputLock
};

} // namespace qv::camera
