/*
 * Turns received chunks into whole messages: append() puts bytes and descriptors behind what is
 * still unread, and the caller then calls next() until it gives nothing or an error. offset_ marks
 * where the unread bytes start, so taking a message moves an index instead of shifting the buffer.
 * Once error_ is set, append() ignores its input and next() repeats the same text.
 */
#include "platform/camera/MessageFramer.h"

namespace qv::camera {

namespace {
// Descriptors that may wait for their message before the peer counts as misbehaving.
constexpr size_t kMaxWaitingDescriptors = 4;
} // namespace

void MessageFramer::append(std::span<const uint8_t> bytes, std::vector<io::UniqueFd> fds) {
    if (error_) return;
    // Read bytes are dropped when nothing follows them, which moves no data, or once they pass 64
    // KiB; shifting the rest after each message would cost more, and never dropping them would let
    // the buffer grow with the connection.
    if (offset_ > 0 && offset_ == buffer_.size()) {
        buffer_.clear();
        offset_ = 0;
    } else if (offset_ > 64 * 1024) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(offset_));
        offset_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    for (auto& fd : fds)
        fds_.push_back(std::move(fd));
    if (fds_.size() > kMaxWaitingDescriptors) error_ = "too many descriptors";
}

MessageFramer::Next MessageFramer::next() {
    if (error_) return sys::Failure(*error_);
    const size_t available = buffered();
    if (available < WireMessage::kHeaderSize) {
        // With no unread bytes a descriptor has no message it could belong to; with part of a
        // header present it may belong to that message, so the framer waits.
        if (available == 0 && !fds_.empty()) {
            error_ = "unexpected descriptor";
            return sys::Failure(*error_);
        }
        return std::optional<WireMessage>();
    }
    const uint8_t* h = buffer_.data() + offset_;
    const WireMessage::Header header = WireMessage::readHeader(h);
    const uint32_t length = header.length;
    const uint8_t fdCount = header.descriptorCount;
    if (length > WireMessage::kMaxPayload) {
        error_ = "message of " + std::to_string(length) + " bytes exceeds the limit of " +
                 std::to_string(WireMessage::kMaxPayload);
        return sys::Failure(*error_);
    }
    if (fdCount > WireMessage::kMaxDescriptors || header.reserved != 0) {
        error_ = "malformed message header";
        return sys::Failure(*error_);
    }
    // offset_ has not moved, so the header is simply parsed again on the next call.
    if (available < WireMessage::kHeaderSize + length) return std::optional<WireMessage>();
    if (fds_.size() < fdCount) {
        error_ = "missing descriptor";
        return sys::Failure(*error_);
    }
    WireMessage message;
    message.type = header.type;
    const uint8_t* body = h + WireMessage::kHeaderSize;
    message.payload.assign(body, body + length);
    for (uint8_t i = 0; i < fdCount; ++i) {
        message.fds.push_back(std::move(fds_.front()));
        fds_.pop_front();
    }
    offset_ += WireMessage::kHeaderSize + length;
    // The message just cut is given up too: its descriptors close with it and the caller sees only
    // the error.
    if (buffered() == 0 && !fds_.empty()) {
        error_ = "unexpected descriptor";
        return sys::Failure(*error_);
    }
    return std::optional<WireMessage>(std::move(message));
}

} // namespace qv::camera
