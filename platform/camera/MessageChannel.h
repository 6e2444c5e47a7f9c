#pragma once

#include "platform/camera/CameraMessage.h"
#include "platform/camera/IoLoop.h"
#include "platform/camera/MessageFramer.h"

#include <deque>
#include <functional>
#include <memory>
#include <string>

namespace qv::camera {

// One connected, non-blocking Unix stream socket that exchanges CameraMessages, with
// descriptors passed beside the bytes. Incoming bytes are framed and decoded; any framing or
// decoding error closes the channel. Outgoing messages are queued and written as the socket
// accepts them, so a slow peer never blocks the queue; a peer that lets more than the output
// limit pile up is closed.
//
// Every method runs on the loop's queue; the handlers are called there too.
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

    static std::shared_ptr<MessageChannel> create(std::shared_ptr<IoLoop> loop, io::UniqueFd socket,
                                                  size_t maxOutputBytes = 4 * 1024 * 1024);
    ~MessageChannel();

    // Starts reading and writing.
    void start(Handlers handlers);

    // Queues a message with an optional descriptor (borrowed: `keepalive` must keep it open
    // until it is sent). False when the channel is closed or closing. A failure found while
    // sending closes the channel on a later turn of the queue, never inside this call, so
    // callers may send while iterating over their own state.
    bool send(const CameraMessage& message, int fd = -1, std::shared_ptr<const void> keepalive = nullptr);

    // Closes the socket; onClose gets `reason` (orderly when `orderly`). No-op once closed.
    void close(std::string reason, bool orderly = false);

    bool isOpen() const { return socket_.valid() && !closing_; }
    // Messages not yet completely written.
    size_t queuedMessages() const { return outgoing_.size(); }
    size_t queuedDescriptors() const { return queuedFds_; }
    int fd() const { return socket_.get(); }

private:
    struct Outgoing {
        std::vector<uint8_t> bytes;
        int fd = -1;
        std::shared_ptr<const void> keepalive;
        size_t offset = 0;
    };

    MessageChannel(std::shared_ptr<IoLoop> loop, io::UniqueFd socket, size_t maxOutputBytes);
    void onReady(uint32_t events);
    void readAvailable();
    void flush(bool fromSend);
    void closeSoon(std::string reason);

    std::shared_ptr<IoLoop> loop_;
    io::UniqueFd socket_;
    size_t maxOutputBytes_;
    uint64_t watch_ = 0;
    Handlers handlers_;
    MessageFramer framer_;
    std::deque<Outgoing> outgoing_;
    size_t queuedBytes_ = 0;
    size_t queuedFds_ = 0;
    bool readScheduled_ = false;
    bool closing_ = false;
};

} // namespace qv::camera
