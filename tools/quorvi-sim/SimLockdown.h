#pragma once

#include "platform/net/Socket.h"
#include "platform/plist/PlistValue.h"
#include "tools/quorvi-sim/SimUsbmuxd.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace qv::sim {

// A simulated phone's lockdown service on device port 62078, as far as the Mac uses it:
// GetValue "DeviceName" answers the phone's name. Messages are a 4-byte big-endian length
// and an XML property list with a dictionary root. Any other request gets an "Error" reply.
//
// Faults change the answer to GetValue "DeviceName":
// - emptyValue: "Value" is the empty string;
// - oversizeLength: the reply announces 65,537 bytes and sends them (a valid property list
//   with the name, padded), so a reader that ignores the limit would find a name;
// - silence: the request is read and never answered; the connection stays open until the
//   Mac closes it;
// - garbage: a plausible length followed by bytes that are no property list.
//
// A fault applies to every phone, or to the phones of one name (set before or after the
// phone is attached); a phone's own fault wins.
//
// Thread-safe: serve() runs on the daemon's service threads, one per connection, while a
// test or the console changes the faults.
class SimLockdown {
public:
    static constexpr uint16_t kPort = 62078;
    static constexpr uint32_t kMaxRequestLength = 1 << 20;
    static constexpr uint32_t kOversizeLength = 65537;

    enum class Fault { none, emptyValue, oversizeLength, silence, garbage };

    // Parses "none", "empty-value", "oversize-length", "silence", "garbage".
    static std::optional<Fault> faultNamed(const std::string& name);

    explicit SimLockdown(Fault fault = Fault::none);
    SimLockdown(const SimLockdown&) = delete;
    SimLockdown& operator=(const SimLockdown&) = delete;

    static std::string faultName(Fault fault);

    // Answers on port 62078 of every phone of the daemon. The lockdown must outlive the
    // daemon's stop() or the unregistration of the port.
    void registerWith(SimUsbmuxd& daemon);

    // Serves one connection of the phone until its peer closes it or a reply cannot be
    // written.
    void serve(net::Socket socket, const SimUsbmuxd::Phone& phone);

    // The fault of every phone without one of its own.
    void setFault(Fault fault);
    // The fault of the phones named `phoneName`; nothing returns them to the common fault.
    void setFault(const std::string& phoneName, std::optional<Fault> fault);
    // The fault that applies to a phone of that name.
    Fault faultFor(const std::string& phoneName) const;

    // Observation, for tests: GetValue "DeviceName" requests seen, and the last request.
    int nameRequests() const;
    std::optional<plist::Dictionary> lastRequest() const;

private:
    // Writes the reply to a name request; false when the connection should end.
    bool answerName(net::Socket& socket, const std::string& deviceName, Fault fault);

    mutable std::mutex stateLock_;
    Fault fault_;
    std::map<std::string, Fault> phoneFaults_; // by phone name
    int nameRequests_ = 0;
    std::optional<plist::Dictionary> lastRequest_;
};

} // namespace qv::sim
