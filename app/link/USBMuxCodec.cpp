#include "app/link/USBMuxCodec.h"

#include "platform/dispatch/Mutex.h"
#include "platform/io/ByteOrder.h"
#include "platform/plist/PlistXml.h"
#include "platform/sys/Timing.h"

#include <chrono>
#include <limits>

namespace qv::link {

namespace {

dispatch::Mutex tagLock;
int32_t tagCounter GUARDED_BY(tagLock) = 0;

plist::Dictionary baseRequest(const char* messageType) {
    return plist::Dictionary{
        {"MessageType", messageType},
        {"BundleID", "com.quorvi.mac"},
        {"ClientVersionString", "usbmux-1.0.0"},
        {"ProgName", "QuorviMac"},
    };
}

// Receive time-outs are waits of whole seconds, so they follow the test timing setting;
// never zero, which would mean "no time-out".
std::chrono::milliseconds receiveTimeout(int seconds) {
    // The cast truncates, so a scaled wait below one millisecond becomes 0 here and the next line
    // lifts it to 1.
    auto scaled = std::chrono::duration_cast<std::chrono::milliseconds>(
        sys::Timing::scaled(std::chrono::seconds(seconds)));
    return std::max(scaled, std::chrono::milliseconds(1));
}


} // namespace

net::SocketAddress USBMuxCodec::daemonAddress() {
    return net::SocketAddress::usbmuxdDaemon();
}

sys::Result<net::Socket> USBMuxCodec::openMuxSocket() {
    return net::Socket::connect(daemonAddress());
}

int32_t USBMuxCodec::nextTag() {
    dispatch::MutexLocker guard(tagLock);
    tagCounter = static_cast<int32_t>(static_cast<uint32_t>(tagCounter) + 1u);
    return tagCounter;
}

// Does no bounds check: the caller must supply at least kHeaderSize readable bytes.
USBMuxCodec::Header USBMuxCodec::readHeader(const uint8_t* in) {
    using io::ByteOrder;
    return {ByteOrder::loadLittleEndian<uint32_t>(in + kLengthOffset),
            ByteOrder::loadLittleEndian<uint32_t>(in + kVersionOffset),
            ByteOrder::loadLittleEndian<uint32_t>(in + kTypeOffset), ByteOrder::loadLittleEndian<uint32_t>(in + kTagOffset)};
}

void USBMuxCodec::writeHeader(uint8_t* out, const Header& header) {
    using io::ByteOrder;
    ByteOrder::storeLittleEndian(out + kLengthOffset, header.length);
    ByteOrder::storeLittleEndian(out + kVersionOffset, header.version);
    ByteOrder::storeLittleEndian(out + kTypeOffset, header.type);
    ByteOrder::storeLittleEndian(out + kTagOffset, header.tag);
}

bool USBMuxCodec::sendMuxMessage(net::Socket& socket, const plist::Dictionary& request) {
    auto xml = plist::PlistXml::write(plist::PlistValue(request));
    if (!xml) return false;
    // The header's length field is 32 bits and counts the header too, so the XML must leave room
    // for kHeaderSize or the length would wrap.
    if (xml->size() > std::numeric_limits<uint32_t>::max() - kHeaderSize) return false;

    const int32_t tag = nextTag();
    std::vector<uint8_t> message(kHeaderSize + xml->size());
    writeHeader(message.data(),
                {static_cast<uint32_t>(message.size()), kProtocolVersion, kPlistMessageType, static_cast<uint32_t>(tag)});
    std::copy(xml->begin(), xml->end(), message.begin() + kHeaderSize);
    return socket.writeAll(message.data(), message.size());
}

// All or nothing: when the read fails, bytes that had already arrived are discarded with the
// buffer, so the caller cannot resume on that socket.
std::optional<std::vector<uint8_t>> USBMuxCodec::readExactly(net::Socket& socket, size_t count) {
    std::vector<uint8_t> bytes(count);
    if (!socket.readExactly(bytes.data(), count)) return std::nullopt;
    return bytes;
}

sys::Result<plist::Dictionary> USBMuxCodec::parsePlistDictionary(std::span<const uint8_t> bytes) {
    return plist::PlistXml::parseDictionary(bytes);
}

// Accepts an integer or a whole-valued real from 0 to 4294967295. Every rejection carries its own
// text, which parseDeviceRecord passes on.
sys::Result<uint32_t> USBMuxCodec::deviceIDNumber(const plist::PlistValue* value) {
    auto fail = [](std::string text) { return sys::Failure(std::move(text)); };
    if (!value) return fail("no DeviceID");
    if (value->isString()) return fail("DeviceID is a string (\"" + value->string()->substr(0, 40) + "\")");
    if (!value->isInteger()) {
        if (auto real = value->real()) {
            // The range tests must come before the cast, since converting an out-of-range double
            // to uint32_t is undefined. 7.0 survives the round trip and gives 7; 7.5 truncates to
            // 7, differs and is refused. NaN fails the first comparison.
            if (*real >= 0 && *real <= 4294967295.0 && *real == double(uint32_t(*real))) return uint32_t(*real);
            return fail("DeviceID " + std::to_string(*real) + " is not a whole number in range");
        }
        return fail("DeviceID is not a number");
    }
    if (value->isUnsignedInteger()) {
        // Compared as unsigned, so a value with the top bit set counts as too large instead of
        // negative.
        const auto raw = static_cast<uint64_t>(*value->integer());
        if (raw > 0xFFFFFFFFull) return fail("DeviceID " + std::to_string(raw) + " is out of range");
        return uint32_t(raw);
    }
    const int64_t number = *value->integer();
    if (number < 0 || number > int64_t(0xFFFFFFFF)) return fail("DeviceID " + std::to_string(number) + " is out of range");
    return uint32_t(number);
}

sys::Result<void> USBMuxCodec::checkHeader(const Header& header) {
    const uint32_t version = header.version;
    const uint32_t type = header.type;
    if (version == kProtocolVersion && type == kPlistMessageType) return {};
    return sys::Failure("header version " + std::to_string(version) + ", message type " +
                        std::to_string(type) + " (expected " + std::to_string(kProtocolVersion) + ", " +
                        std::to_string(kPlistMessageType) + ")");
}

// A record fails only for an unusable DeviceID or a connection type other than USB; a missing
// serial is replaced.
sys::Result<USBMuxDevice> USBMuxCodec::parseDeviceRecord(const plist::Dictionary& record) {
    // Stands in for a missing or malformed Properties entry, so the lookups below need no null
    // check.
    static const plist::Dictionary empty;
    const plist::Dictionary* properties = &empty;
    if (const auto* p = plist::find(record, "Properties"); p && p->isDictionary())
        properties = p->dictionary();

    const plist::PlistValue* idValue = plist::find(record, "DeviceID");
    // The top-level DeviceID takes precedence. Properties is consulted only when that key is
    // absent, not when its value is invalid.
    if (!idValue) idValue = plist::find(*properties, "DeviceID");
    auto deviceID = deviceIDNumber(idValue);
    if (!deviceID) return sys::Failure(deviceID.error());

    // A record without a ConnectionType string is accepted as USB.
    if (const auto* type = plist::find(*properties, "ConnectionType"); type && type->isString()) {
        if (*type->string() != "USB")
            return sys::Failure("not a USB attachment (ConnectionType " + type->string()->substr(0, 40) +
                                ")");
    }

    USBMuxDevice device;
    device.deviceID = *deviceID;
    if (const auto* s = plist::find(*properties, "SerialNumber"); s && s->isString()) {
        device.serial = *s->string();
    } else if (const auto* u = plist::find(*properties, "UDID"); u && u->isString()) {
        device.serial = *u->string();
    } else {
        // Device 7 with neither string gets the serial DEVICE-7, which follows the DeviceID and
        // not the hardware.
        device.serial = "DEVICE-" + std::to_string(*deviceID);
    }
    return device;
}

// An empty vector means the daemon answered and no usable device is attached; nullopt means the
// exchange itself failed. Callers should keep the two apart.
std::optional<std::vector<USBMuxDevice>> USBMuxCodec::listMuxDevices() {
    auto socket = openMuxSocket();
    if (!socket) return std::nullopt;
    socket->setReceiveTimeout(receiveTimeout(3));
    if (!sendMuxMessage(*socket, listDevicesRequest())) return std::nullopt;

    auto header = readExactly(*socket, kHeaderSize);
    if (!header) return std::nullopt;
    const uint32_t length = readHeader(header->data()).length;
    // At least one body byte is required. The lower bound also keeps the unsigned subtraction
    // below from wrapping, and the upper bound limits the allocation made for the body.
    if (length < kHeaderSize + 1 || length > kMaxListReplyLength) return std::nullopt;

    auto body = readExactly(*socket, length - kHeaderSize);
    if (!body) return std::nullopt;
    auto reply = parsePlistDictionary(*body);
    if (!reply) return std::nullopt;
    const auto* list = plist::find(*reply, "DeviceList");
    if (!list || !list->isArray()) return std::nullopt;

    std::vector<USBMuxDevice> devices;
    for (const auto& entry : *list->array()) {
        // An entry that is not a dictionary invalidates the whole reply, whereas a dictionary that
        // parseDeviceRecord refuses is merely skipped.
        if (!entry.isDictionary()) return std::nullopt;
        if (auto device = parseDeviceRecord(*entry.dictionary())) devices.push_back(std::move(*device));
    }
    return devices;
}

TunnelOpenResult USBMuxCodec::openTunnel(uint32_t deviceID, uint16_t port, int receiveTimeoutSeconds) {
    auto socket = openMuxSocket();
    if (!socket) return sys::Failure("cannot open usbmuxd socket (" + socket.error() + ")");
    // Writes suppress SIGPIPE on every send (see net::Socket).
    socket->setReceiveTimeout(receiveTimeout(receiveTimeoutSeconds));

    if (!sendMuxMessage(*socket, connectRequest(deviceID, port)))
        return sys::Failure("failed to send Connect");

    auto header = readExactly(*socket, kHeaderSize);
    if (!header) return sys::Failure("no Connect reply header");
    const uint32_t length = readHeader(header->data()).length;
    if (length < kHeaderSize || length > kMaxConnectReplyLength)
        return sys::Failure("bad Connect reply length " + std::to_string(length));

    int64_t number = -1;
    if (length > kHeaderSize) {
        auto body = readExactly(*socket, length - kHeaderSize);
        if (!body) return sys::Failure("short Connect reply body");
        if (auto reply = parsePlistDictionary(*body)) {
            if (const auto* n = plist::find(*reply, "Number"); n && n->isNumber())
                number = n->numberAsInteger().value_or(-1);
        }
    }
    if (number != 0) return sys::Failure("Connect refused (Number=" + std::to_string(number) + ")");
    return std::move(*socket);
}

plist::Dictionary USBMuxCodec::listenRequest() {
    auto request = baseRequest("Listen");
    request.emplace("kLibUSBMuxVersion", 3);
    return request;
}

plist::Dictionary USBMuxCodec::listDevicesRequest() {
    auto request = baseRequest("ListDevices");
    request.emplace("kLibUSBMuxVersion", 3);
    return request;
}

plist::Dictionary USBMuxCodec::connectRequest(uint32_t deviceID, uint16_t port) {
    auto request = baseRequest("Connect");
    request.emplace("DeviceID", plist::PlistValue(deviceID));
    // The daemon expects the port in network byte order, stored as a plain integer. Port 2347 is
    // 0x092B, which swaps to 0x2B09 and is sent as 11017.
    const uint16_t swapped = io::ByteOrder::swap16(port);
    request.emplace("PortNumber", plist::PlistValue(static_cast<int>(swapped)));
    return request;
}

} // namespace qv::link
