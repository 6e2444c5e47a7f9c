#include "platform/camera/MessageChannel.h"

#include "platform/camera/CameraMessageCodec.h"
#include "platform/camera/SocketReceive.h"

#include <cerrno>
#include <cstring>
#include <sys/epoll.h>
#include <sys/socket.h>

namespace qv::camera {

namespace {
// Receives per turn before the queue's other work (other connections, posted tasks such as
// releases going the other way) gets its turn: a peer that keeps sending must not starve them.
constexpr int kReceivesPerTurn = 4;
} // namespace

std::shared_ptr<MessageChannel> MessageChannel::create(std::shared_ptr<dispatch::IoLoop> loop, io::UniqueFd socket,
                                                       size_t maxOutputBytes) {
    return std::shared_ptr<MessageChannel>(new MessageChannel(std::move(loop), std::move(socket), maxOutputBytes));
}

MessageChannel::MessageChannel(std::shared_ptr<dispatch::IoLoop> loop, io::UniqueFd socket, size_t maxOutputBytes)
    : loop_(std::move(loop)), maxOutputBytes_(maxOutputBytes), socket_(std::move(socket)) {}

MessageChannel::~MessageChannel() {
    // A channel dropped while open goes quietly; its watch must not outlive it.
    if (watch_ && loop_->isCurrent()) loop_->unwatch(watch_);
}

void MessageChannel::start(Handlers handlers) {
    handlers_ = std::move(handlers);
    if (!socket_) return;
    std::weak_ptr<MessageChannel> weak = weak_from_this();
    watch_ = loop_->watch(socket_.get(), [weak](uint32_t events) {
        if (auto self = weak.lock()) self->onReady(events);
    });
    std::lock_guard lock(outputLock);
    if (!outgoing_.empty()) setOutputWatched(true);
}

void MessageChannel::setOutputWatched(bool wanted) {
    if (!watch_ || outputWatched_ == wanted) return;
    outputWatched_ = wanted;
    loop_->watchOutput(watch_, wanted);
}

void MessageChannel::onReady(uint32_t events) {
    if (events & EPOLLOUT) flush();
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readAvailable();
}

void MessageChannel::readAvailable() {
    readScheduled_ = false;
    auto self = shared_from_this(); // handlers may drop the last outside reference
    int budget = kReceivesPerTurn;
    uint8_t buffer[64 * 1024];
    while (socket_ && !closing_) {
        if (budget == 0) {
            // Let other work run; continue on a later turn (the edge will not be reported again).
            if (!readScheduled_) {
                readScheduled_ = true;
                std::weak_ptr<MessageChannel> weak = self;
                loop_->async([weak] {
                    if (auto s = weak.lock(); s && s->readScheduled_) s->readAvailable();
                });
            }
            return;
        }
        auto received = SocketReceive::from(socket_.get(), buffer, MSG_DONTWAIT);
        const ssize_t n = received.result;
        if (n < 0) {
            if (received.error == EINTR) continue;
            if (received.error == EAGAIN || received.error == EWOULDBLOCK) return;
            // A peer that quits with our messages unread resets the connection: an ending like any other.
            if (received.error == ECONNRESET && !framer_.midMessage()) close("connection reset", true);
            else close(std::string("receive failed: ") + std::strerror(received.error));
            return;
        }
        if (received.truncated) {
            close("too many descriptors");
            return;
        }
        if (received.foreignControl) {
            close("unexpected control message");
            return;
        }
        if (n == 0) {
            if (framer_.midMessage()) close("connection closed mid-message");
            else close("connection closed", true);
            return;
        }
        --budget;
        framer_.append(std::span<const uint8_t>(buffer, size_t(n)), std::move(received.descriptors));
        for (;;) {
            auto next = framer_.next();
            if (!next) {
                close(next.error());
                return;
            }
            if (!*next) break;
            WireMessage& wire = **next;
            auto decoded = CameraMessageCodec::decode(wire);
            if (!decoded) {
                close(decoded.error());
                return;
            }
            ++receivedMessages_;
            if (handlers_.onMessage) handlers_.onMessage(std::move(decoded).value(), std::move(wire.fds));
            if (!socket_) return;
        }
    }
}

bool MessageChannel::send(const CameraMessage& message, int fd, std::shared_ptr<const void> keepalive) {
    if (closing_) return false;
    auto self = shared_from_this(); // closing may drop the last outside reference
    WireMessage wire = CameraMessageCodec::encode(message);
    std::deque<Outgoing> dropped; // let go after the lock: a keepalive may own a pool's memory
    std::unique_lock lock(outputLock);
    if (!socket_ || closing_) return false;
    if (wire.payload.size() > WireMessage::kMaxPayload) {
        closeSoonLocked("outgoing " + CameraMessageCodec::typeName(wire.type) + " message too large", dropped);
        return false;
    }
    Outgoing out;
    out.bytes = wire.frame();
    if (fd >= 0) out.bytes[6] = 1; // descriptor count in the header
    out.fd = fd;
    out.keepalive = std::move(keepalive);
    queuedBytes_ += out.bytes.size();
    if (fd >= 0) ++queuedFds_;
    outgoing_.push_back(std::move(out));
    if (queuedBytes_ > maxOutputBytes_) {
        closeSoonLocked("peer is not reading (over " + std::to_string(maxOutputBytes_) + " bytes waiting)", dropped);
        return false;
    }
    // With more waiting, this one goes after them, when the socket has room again (the loop
    // watches for it, or a flush posted by the sender that found it full is on its way).
    if (outgoing_.size() == 1) flushLocked(dropped);
    return !closing_;
}

bool MessageChannel::isOpen() const {
    std::lock_guard lock(outputLock);
    return socket_.valid() && !closing_;
}

size_t MessageChannel::queuedMessages() const {
    std::lock_guard lock(outputLock);
    return outgoing_.size();
}

size_t MessageChannel::queuedDescriptors() const {
    std::lock_guard lock(outputLock);
    return queuedFds_;
}

void MessageChannel::closeSoonLocked(std::string reason, std::deque<Outgoing>& dropped) {
    if (closing_) return;
    closing_ = true;
    dropped.swap(outgoing_);
    queuedBytes_ = 0;
    queuedFds_ = 0;
    std::weak_ptr<MessageChannel> weak = weak_from_this();
    loop_->async([weak, reason = std::move(reason)]() mutable {
        if (auto self = weak.lock()) self->close(std::move(reason));
    });
}

void MessageChannel::flush() {
    std::deque<Outgoing> dropped;
    std::lock_guard lock(outputLock);
    flushLocked(dropped);
}

void MessageChannel::flushLocked(std::deque<Outgoing>& dropped) {
    const bool onLoop = loop_->isCurrent();
    while (socket_ && !closing_ && !outgoing_.empty()) {
        Outgoing& out = outgoing_.front();
        iovec iov{out.bytes.data() + out.offset, out.bytes.size() - out.offset};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int))];
        if (out.fd >= 0 && out.offset == 0) {
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &out.fd, sizeof(int));
        }
        const ssize_t n = ::sendmsg(socket_.get(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // The rest goes when the peer has read some: the loop watches for that.
                if (onLoop) {
                    setOutputWatched(true);
                } else {
                    std::weak_ptr<MessageChannel> weak = weak_from_this();
                    loop_->async([weak] {
                        if (auto self = weak.lock()) self->flush();
                    });
                }
                return;
            }
            std::string reason = std::string("send failed: ") + std::strerror(errno);
            // close() takes the lock held here: it runs on a later turn of the loop.
            closeSoonLocked(std::move(reason), dropped);
            return;
        }
        out.offset += size_t(n);
        if (out.offset == out.bytes.size()) {
            queuedBytes_ -= out.bytes.size();
            if (out.fd >= 0) --queuedFds_;
            dropped.push_back(std::move(out));
            outgoing_.pop_front();
        }
    }
    if (onLoop && outgoing_.empty()) setOutputWatched(false);
}

void MessageChannel::close(std::string reason, bool orderly) {
    if (!socket_) return;
    auto self = shared_from_this();
    if (watch_) loop_->unwatch(watch_);
    watch_ = 0;
    outputWatched_ = false;
    std::deque<Outgoing> dropped;
    {
        // A sender on another thread writes before this or finds the socket gone.
        std::lock_guard lock(outputLock);
        socket_.reset();
        dropped.swap(outgoing_);
        queuedBytes_ = 0;
        queuedFds_ = 0;
    }
    dropped.clear();
    readScheduled_ = false;
    auto onClose = std::move(handlers_.onClose);
    handlers_ = {};
    if (onClose) onClose(Close{std::move(reason), orderly});
}

} // namespace qv::camera
