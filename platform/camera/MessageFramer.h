#pragma once

#include "platform/camera/WireMessage.h"
#include "platform/sys/Result.h"

#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qv::camera {

// One message on the camera service's socket:
//
//   offset  0                4          6              7           8
//          +----------------+----------+--------------+-----------+-------------------------+
//          | payload length | type     | descriptors  | 0         | payload (length bytes)  |
//          | u32            | u16      | u8           | u8        |                         |
//          +----------------+----------+--------------+-----------+-------------------------+
//
// Numbers are little-endian; the length counts the payload alone (at most 64 KiB) and a
// message carries at most one descriptor, sent with its first byte (SCM_RIGHTS).
//
// Cuts the byte stream of one connection into WireMessages and hands each the descriptors
// it declares. Descriptors arrive with the first byte of the message they belong to, so a
// message takes them from the front of the received ones; one that declares more than have
// arrived, or descriptors left over with no message to claim them, are errors. Any error
// is final: the connection must be closed. Not synchronised (one connection's queue uses it).
class MessageFramer {
public:
    // A message; nothing while more bytes are needed; or the error text.
    using Next = sys::Result<std::optional<WireMessage>>;

    // Bytes and descriptors from one receive.
    void append(std::span<const uint8_t> bytes, std::vector<io::UniqueFd> fds);
    // The next complete message, nothing until more bytes arrive, or the error text.
    Next next();

    // Bytes of an incomplete message are waiting.
    bool midMessage() const { return buffered() > 0; }
    size_t buffered() const { return buffer_.size() - offset_; }

private:
    std::vector<uint8_t> buffer_;
    size_t offset_ = 0;
    std::deque<io::UniqueFd> fds_;
    std::optional<std::string> error_;
};

} // namespace qv::camera
