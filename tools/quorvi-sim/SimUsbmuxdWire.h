#pragma once

#include "platform/net/Socket.h"
#include "platform/plist/PlistValue.h"
#include "tools/quorvi-sim/SimUsbmuxd.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qv::sim {

// The daemon side of usbmuxd's framing: a 16-byte little-endian header (length including
// the header, version, message type, tag) and an XML property list, and the dictionaries
// the daemon sends.
class SimUsbmuxdWire {
public:
    static constexpr uint32_t kHeaderSize = 16;
    static constexpr uint32_t kVersion = 1;
    static constexpr uint32_t kPlistMessage = 8;

    struct Message {
        uint32_t length = 0;
        uint32_t version = 0;
        uint32_t type = 0;
        uint32_t tag = 0;
        std::vector<uint8_t> payload;
        // The payload as a dictionary, if it is one.
        std::optional<plist::Dictionary> dictionary() const;
        // "MessageType" when it is a string, else empty.
        std::string messageType() const;
    };

    // A header with the given fields, alone.
    static std::vector<uint8_t> header(uint32_t length, uint32_t version, uint32_t type, uint32_t tag);
    // A whole message: header and the dictionary as XML (empty when it cannot be written).
    static std::vector<uint8_t> encode(const plist::Dictionary& dict, uint32_t tag = 0);

    // Reads one message; nothing when the stream ends, errs, or the length is below 16 or
    // above maxLength.
    static std::optional<Message> read(net::Socket& socket, uint32_t maxLength = 1 << 20);

    static plist::Dictionary result(int64_t number);
    // A device record as in Attached notifications and DeviceList entries.
    static plist::Dictionary attached(const SimUsbmuxd::Phone& phone);
    static plist::Dictionary detached(uint32_t deviceID);
    static plist::Dictionary deviceList(const std::vector<SimUsbmuxd::Phone>& phones);
};

} // namespace qv::sim
