/*
 * Performs one blocking request and reply over a fresh tunnel, where a failure at any step ends
 * the exchange with an empty optional.
 */
#include "app/link/DeviceNameLookup.h"

#include "app/link/USBMuxCodec.h"
#include "platform/io/ByteOrder.h"
#include "platform/plist/PlistXml.h"
#include "platform/sys/Timing.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace qv::link {

std::optional<std::string> DeviceNameLookup::lookupDeviceName(uint32_t deviceID) {
    TunnelOpenResult tunnel = USBMuxCodec::openTunnel(deviceID, kLockdownPort, kTimeoutSeconds);
    if (!tunnel.ok()) return std::nullopt;
    net::Socket socket = std::move(tunnel).value();
    return requestDeviceName(socket); // the socket closes here, whatever the outcome
}

std::optional<std::string> DeviceNameLookup::requestDeviceName(net::Socket& socket) {
    const auto body = plist::PlistXml::write(plist::PlistValue(request()));
    // The size has to fit the 32-bit length prefix, or the cast below would cut it short.
    if (!body || body->size() > UINT32_MAX) return std::nullopt;

    std::vector<uint8_t> message(4 + body->size());
    const auto length = static_cast<uint32_t>(body->size());
    // The prefix counts the body alone: a 300-byte body makes a 304-byte message that starts 00 00
    // 01 2C.
    io::ByteOrder::storeBigEndian(message.data(), length);
    std::copy(body->begin(), body->end(), message.begin() + 4);

    // This deadline bounds the write only; the two reads below depend on the socket's own receive
    // time-out, so the whole exchange can outlast kTimeoutSeconds.
    const auto deadline =
        std::chrono::steady_clock::now() + sys::Timing::scaled(std::chrono::seconds(kTimeoutSeconds));
    if (!socket.writeAll(message.data(), message.size(), deadline).ok()) return std::nullopt;

    uint8_t header[4];
    if (!socket.readExactly(header, sizeof header)) return std::nullopt;
    const uint32_t replyLength = io::ByteOrder::loadBigEndian<uint32_t>(header);
    // The peer chooses this number, so it is bounded before it sizes the allocation: 65536 is
    // still accepted, 65537 is not.
    if (replyLength == 0 || replyLength > kMaxReplyLength) return std::nullopt;

    std::vector<uint8_t> reply(replyLength);
    if (!socket.readExactly(reply.data(), reply.size())) return std::nullopt;
    const auto dictionary = plist::PlistXml::parseDictionary(reply, kMaxReplyLength);
    if (!dictionary) return std::nullopt;
    const plist::PlistValue* value = plist::find(*dictionary, "Value");
    if (!value || !value->string() || value->string()->empty()) return std::nullopt;
    return *value->string();
}

plist::Dictionary DeviceNameLookup::request() {
    return plist::Dictionary{{"Label", "QuorviMac"}, {"Request", "GetValue"}, {"Key", "DeviceName"}};
}

} // namespace qv::link
