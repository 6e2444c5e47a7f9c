#pragma once

#include "app/link/TunnelOpenResult.h"
#include "app/link/USBMuxDevice.h"
#include "platform/net/Socket.h"
#include "platform/plist/PlistValue.h"
#include "platform/sys/Result.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qv::link {

// Client side of usbmuxd's property-list protocol. Every message, in both directions, is a
// 16-byte header and an XML property list:
//
//   offset  0          4          8               12         16
//          +----------+----------+---------------+----------+--------------------------------+
//          | length   | version  | message type  | tag      | property list (length - 16)    |
//          +----------+----------+---------------+----------+--------------------------------+
//
// Every header field is a 32-bit little-endian number; length counts the header too, the
// version is 1 and the type 8 (a property list); a reply carries its request's tag.
// Every operation is blocking and
// stateless, uses only its own socket and may run on any thread; the one shared thing is
// the process-wide message tag counter. Nothing here logs.
//
// The daemon's address is "/var/run/usbmuxd" unless $USBMUXD_SOCKET_ADDRESS names another
// ("UNIX:/path" or "host:port").
class USBMuxCodec {
public:
    static constexpr size_t kHeaderSize = 16;
    // Where each header field sits.
    static constexpr size_t kLengthOffset = 0;
    static constexpr size_t kVersionOffset = 4;
    static constexpr size_t kTypeOffset = 8;
    static constexpr size_t kTagOffset = 12;
    static constexpr uint32_t kMaxConnectReplyLength = 65552; // 16 + 64 KiB
    static constexpr uint32_t kMaxListReplyLength = 4194320;  // 16 + 4 MiB

    // The daemon's socket address (net::SocketAddress::usbmuxdDaemon), read on each call.
    static net::SocketAddress daemonAddress();

    // A connected socket to the daemon, or why there is none ("cannot connect to
    // UNIX:/var/run/usbmuxd: No such file or directory").
    static sys::Result<net::Socket> openMuxSocket();

    // Frames the dictionary (16-byte header with the next tag) and writes it whole.
    static bool sendMuxMessage(net::Socket& socket, const plist::Dictionary& request);

    // Reads exactly `count` bytes; nothing when the stream ends, errs or times out first.
    static std::optional<std::vector<uint8_t>> readExactly(net::Socket& socket, size_t count);

    static sys::Result<plist::Dictionary> parsePlistDictionary(std::span<const uint8_t> bytes);
    // The device a record describes, or what was wrong with the record ("DeviceID
    // 1099511627776 is out of range"). A DeviceID is a whole number from 0 to 4294967295;
    // anything else (negative, larger, fractional, a string) makes no record.
    static sys::Result<USBMuxDevice> parseDeviceRecord(const plist::Dictionary& record);
    // A DeviceID value read strictly (see above), or why it is not one.
    static sys::Result<uint32_t> deviceIDNumber(const plist::PlistValue* value);

    // The header's fields, as read (nothing checked).
    struct Header {
        uint32_t length = 0;
        uint32_t version = 0;
        uint32_t type = 0;
        uint32_t tag = 0;
    };
    // Reads the 16 header bytes at `in`.
    static Header readHeader(const uint8_t* in);
    // Writes the 16 header bytes at `out`.
    static void writeHeader(uint8_t* out, const Header& header);

    // The header fields a client accepts from the daemon: protocol version 1, message type 8
    // (a property list). Fails with the reason when they are not.
    static sys::Result<void> checkHeader(const Header& header);
    static constexpr uint32_t kProtocolVersion = 1;
    static constexpr uint32_t kPlistMessageType = 8;

    // The attached USB devices (network-attached ones left out), or nothing on any failure.
    // The reply is awaited at most 3 seconds.
    static std::optional<std::vector<USBMuxDevice>> listMuxDevices();

    // Connect to `port` on the phone through the daemon. On success the socket is a raw
    // stream to the phone's port and keeps the receive time-out; the caller owns it.
    // Receive time-outs here (this one and ListDevices' 3 seconds) follow
    // sys::Timing::scaled(), so they are shorter only when a test shortens time.
    static TunnelOpenResult openTunnel(uint32_t deviceID, uint16_t port, int receiveTimeoutSeconds);

    // Request dictionaries as sent (the identification entries plus the request's own).
    static plist::Dictionary listenRequest();
    static plist::Dictionary listDevicesRequest();
    static plist::Dictionary connectRequest(uint32_t deviceID, uint16_t port);

    // Takes the next tag (1 for the first message of the process).
    static int32_t nextTag();
};

} // namespace qv::link
