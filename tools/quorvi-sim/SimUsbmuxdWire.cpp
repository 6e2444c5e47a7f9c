/*
 * Turns usbmuxd messages into bytes and back: four little-endian 32-bit header words, then an XML
 * property list. Incoming, read() takes one message off a socket and keeps its payload raw;
 * dictionary() and messageType() parse it on request. Outgoing, the reply and notification
 * builders return plain dictionaries, which encode() serialises and puts behind a header. Nothing
 * here holds state between calls.
 */
#include "tools/quorvi-sim/SimUsbmuxdWire.h"

#include "platform/io/ByteOrder.h"
#include "platform/plist/PlistXml.h"

namespace qv::sim {

std::optional<plist::Dictionary> SimUsbmuxdWire::Message::dictionary() const {
    auto parsed = plist::PlistXml::parseDictionary(payload);
    // Parsed afresh on each call, so keep the result when several keys are needed.
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

std::string SimUsbmuxdWire::Message::messageType() const {
    auto dict = dictionary();
    if (!dict) return {};
    const auto* type = plist::find(*dict, "MessageType");
    // An unparseable payload, a missing key and a non-string value all give the same empty string.
    return type && type->isString() ? *type->string() : std::string();
}

std::vector<uint8_t> SimUsbmuxdWire::header(uint32_t length, uint32_t version, uint32_t type, uint32_t tag) {
    std::vector<uint8_t> out(kHeaderSize);
    io::ByteOrder::storeLittleEndian(&out[0], length);
    io::ByteOrder::storeLittleEndian(&out[4], version);
    io::ByteOrder::storeLittleEndian(&out[8], type);
    io::ByteOrder::storeLittleEndian(&out[12], tag);
    return out;
}

std::vector<uint8_t> SimUsbmuxdWire::encode(const plist::Dictionary& dict, uint32_t tag) {
    auto xml = plist::PlistXml::write(plist::PlistValue(dict));
    // Failure to serialise yields an empty vector, not a bare header.
    if (!xml) return {};
    // The length word counts the header too: 400 bytes of XML behind the 16-byte header announce
    // 416.
    auto out = header(static_cast<uint32_t>(kHeaderSize + xml->size()), kVersion, kPlistMessage, tag);
    out.insert(out.end(), xml->begin(), xml->end());
    return out;
}

std::optional<SimUsbmuxdWire::Message> SimUsbmuxdWire::read(net::Socket& socket, uint32_t maxLength) {
    uint8_t head[kHeaderSize];
    if (!socket.readExactly(head, sizeof head)) return std::nullopt;
    Message m;
    m.length = io::ByteOrder::loadLittleEndian<uint32_t>(head);
    m.version = io::ByteOrder::loadLittleEndian<uint32_t>(head + 4);
    m.type = io::ByteOrder::loadLittleEndian<uint32_t>(head + 8);
    m.tag = io::ByteOrder::loadLittleEndian<uint32_t>(head + 12);
    // Must precede the subtraction below: a length of 10 would wrap round to a huge payload size.
    // The upper bound, header included, caps the allocation. A refused message's payload stays
    // unread, so the stream is no longer at a message boundary.
    if (m.length < kHeaderSize || m.length > maxLength) return std::nullopt;
    m.payload.resize(m.length - kHeaderSize);
    if (!m.payload.empty() && !socket.readExactly(m.payload.data(), m.payload.size())) return std::nullopt;
    return m;
}

plist::Dictionary SimUsbmuxdWire::result(int64_t number) {
    return {{"MessageType", "Result"}, {"Number", plist::PlistValue(number)}};
}

plist::Dictionary SimUsbmuxdWire::attached(const SimUsbmuxd::Phone& phone) {
    plist::Dictionary properties{
        {"ConnectionType", phone.connectionType},
        {"DeviceID", plist::PlistValue(phone.deviceID)},
        {"SerialNumber", phone.serial},
    };
    if (phone.connectionType == "USB") {
        properties.emplace("ConnectionSpeed", plist::PlistValue(int64_t(480000000)));
        // Differs per phone because the device ID is added in: device 3 gets 0x01100003.
        properties.emplace("LocationID", plist::PlistValue(int64_t(0x01100000 + phone.deviceID)));
        properties.emplace("ProductID", plist::PlistValue(int64_t(0x12a8)));
        properties.emplace("USBSerialNumber", phone.serial);
    } else {
        properties.emplace("EscapedFullServiceName", phone.serial + "._apple-mobdev2._tcp.local.");
        properties.emplace("InterfaceIndex", plist::PlistValue(int64_t(2)));
    }
    return {
        {"MessageType", "Attached"},
        {"DeviceID", plist::PlistValue(phone.deviceID)},
        {"Properties", plist::PlistValue(std::move(properties))},
    };
}

plist::Dictionary SimUsbmuxdWire::detached(uint32_t deviceID) {
    return {{"MessageType", "Detached"}, {"DeviceID", plist::PlistValue(deviceID)}};
}

plist::Dictionary SimUsbmuxdWire::deviceList(const std::vector<SimUsbmuxd::Phone>& phones) {
    plist::Array list;
    // Each entry is a complete Attached dictionary, MessageType included; without phones the array
    // is present but empty.
    for (const auto& phone : phones)
        list.emplace_back(attached(phone));
    return {{"DeviceList", plist::PlistValue(std::move(list))}};
}

} // namespace qv::sim
