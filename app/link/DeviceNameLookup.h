#pragma once

#include "platform/net/Socket.h"
#include "platform/plist/PlistValue.h"

#include <cstdint>
#include <optional>
#include <string>

namespace qv::link {

// Asks a phone's lockdown service (device port 62078, reached through usbmuxd) for the name
// its user gave it: one GetValue "DeviceName" request, no pairing, no session. Lockdown
// messages are a 4-byte big-endian length followed by an XML property list with a dictionary
// root.
//
// Blocking; meant for a background thread. Owns its socket for the duration of the call and
// shares nothing, so lookups for several phones may run at once. Nothing here logs: every
// failure is simply no name.
class DeviceNameLookup {
public:
    static constexpr uint16_t kLockdownPort = 62078;
    static constexpr int kTimeoutSeconds = 3; // receive time-out of each read, write deadline
    static constexpr uint32_t kMaxReplyLength = 65536;

    // The phone's name, or nothing when the tunnel cannot be opened, the exchange fails or
    // times out, or the reply holds no non-empty "Value" string.
    static std::optional<std::string> lookupDeviceName(uint32_t deviceID);

    // The exchange on an already connected lockdown socket (its receive time-out set by the
    // caller). The socket is left open; the caller closes it.
    static std::optional<std::string> requestDeviceName(net::Socket& socket);

    // {"Label": "QuorviMac", "Request": "GetValue", "Key": "DeviceName"}.
    static plist::Dictionary request();
};

} // namespace qv::link
