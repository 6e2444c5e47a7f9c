/*
 * Plays the lockdown service of simulated phones over length-prefixed property lists.
 * registerWith() hooks serve() to the daemon's port, and serve() then loops on one connection:
 * read a request, answer a name request through answerName() or anything else with an error, until
 * reading or writing fails or a fault ends it. The faults, the request counter and the last name
 * request are shared between connections and guarded by stateLock_, which is not held during
 * socket calls.
 */
#include "tools/quorvi-sim/SimLockdown.h"

#include "platform/io/ByteOrder.h"
#include "platform/plist/PlistXml.h"

#include <algorithm>
#include <vector>

namespace qv::sim {
namespace {

// The prefix counts the body without itself: a 5-byte body becomes 9 bytes, starting 0, 0, 0, 5.
std::vector<uint8_t> framed(const std::string& body, uint32_t announcedLength) {
    std::vector<uint8_t> out(4 + body.size());
    io::ByteOrder::storeBigEndian(out.data(), announcedLength);
    std::copy(body.begin(), body.end(), out.begin() + 4);
    return out;
}

bool sendPlist(net::Socket& socket, const plist::Dictionary& dictionary) {
    const auto body = plist::PlistXml::write(plist::PlistValue(dictionary));
    if (!body) return false;
    const std::vector<uint8_t> message = framed(*body, static_cast<uint32_t>(body->size()));
    return socket.writeAll(message.data(), message.size());
}

std::optional<plist::Dictionary> readRequest(net::Socket& socket) {
    uint8_t header[4];
    if (!socket.readExactly(header, sizeof header)) return std::nullopt;
    const uint32_t length = io::ByteOrder::loadBigEndian<uint32_t>(header);
    // Checked before the buffer is allocated, so a peer cannot make it larger than 1,048,576
    // bytes. The body stays unread, so the connection ends rather than go on out of step.
    if (length == 0 || length > SimLockdown::kMaxRequestLength) return std::nullopt;
    std::vector<uint8_t> body(length);
    if (!socket.readExactly(body.data(), body.size())) return std::nullopt;
    // A request that is no dictionary still gets an answer (an error), as lockdownd does.
    return plist::PlistXml::parseDictionary(body, SimLockdown::kMaxRequestLength)
        .value_or(plist::Dictionary{});
}

// A missing key and a value that is no string both give an empty string, which serve() then treats
// as an unknown request.
std::string stringEntry(const plist::Dictionary& dictionary, const char* key) {
    const plist::PlistValue* value = plist::find(dictionary, key);
    return value && value->string() ? *value->string() : std::string();
}

// Discards whatever arrives and returns at end of stream or on an error; an interrupted read is
// retried.
void waitUntilClosed(net::Socket& socket) {
    uint8_t buffer[256];
    for (;;) {
        const net::IoResult r = socket.readSome(buffer, sizeof buffer);
        if (r.status != net::IoResult::Status::ok && r.status != net::IoResult::Status::interrupted) return;
    }
}

} // namespace

// The names must stay in step with faultName(). An unknown name gives nothing, which keeps it
// apart from "none".
std::optional<SimLockdown::Fault> SimLockdown::faultNamed(const std::string& name) {
    if (name == "none") return Fault::none;
    if (name == "empty-value") return Fault::emptyValue;
    if (name == "oversize-length") return Fault::oversizeLength;
    if (name == "silence") return Fault::silence;
    if (name == "garbage") return Fault::garbage;
    return std::nullopt;
}

SimLockdown::SimLockdown(Fault fault) : fault_(fault) {}

std::string SimLockdown::faultName(Fault fault) {
    switch (fault) {
    case Fault::none:
        return "none";
    case Fault::emptyValue:
        return "empty-value";
    case Fault::oversizeLength:
        return "oversize-length";
    case Fault::silence:
        return "silence";
    case Fault::garbage:
        return "garbage";
    }
    return "none";
}

void SimLockdown::registerWith(SimUsbmuxd& daemon) {
    daemon.registerPortService(kPort, [this](net::Socket socket, const SimUsbmuxd::Phone& phone) {
        serve(std::move(socket), phone);
    });
}

void SimLockdown::serve(net::Socket socket, const SimUsbmuxd::Phone& phone) {
    for (;;) {
        const std::optional<plist::Dictionary> request = readRequest(socket);
        if (!request) return;
        const std::string kind = stringEntry(*request, "Request");
        const std::string key = stringEntry(*request, "Key");

        if (kind == "GetValue" && key == "DeviceName") {
            Fault fault;
            {
                // The fault is copied out and the lock released before answering: a silent answer
                // can block until the peer closes, and would otherwise hold up setFault() and the
                // other connections. It is looked up per request, so a change reaches connections
                // already open.
                std::lock_guard<std::mutex> guard(stateLock_);
                ++nameRequests_;
                lastRequest_ = *request;
                // Same lookup as faultFor(), which cannot be called here because it takes the same
                // non-recursive mutex.
                auto own = phoneFaults_.find(phone.name);
                fault = own != phoneFaults_.end() ? own->second : fault_;
            }
            if (!answerName(socket, phone.name, fault)) return;
            continue;
        }
        // GetValue for another key gives MissingValue; another request, or a body that did not
        // parse, gives InvalidRequest. The connection stays open for the next request.
        plist::Dictionary reply{{"Request", kind},
                                {"Error", kind == "GetValue" ? "MissingValue" : "InvalidRequest"}};
        if (!key.empty()) reply.emplace("Key", key);
        if (!sendPlist(socket, reply)) return;
    }
}

bool SimLockdown::answerName(net::Socket& socket, const std::string& deviceName, Fault fault) {
    plist::Dictionary reply{{"Request", "GetValue"}, {"Key", "DeviceName"}, {"Value", deviceName}};
    switch (fault) {
    case Fault::none:
        return sendPlist(socket, reply);
    case Fault::emptyValue:
        reply["Value"] = plist::PlistValue(std::string());
        return sendPlist(socket, reply);
    case Fault::oversizeLength: {
        std::string body = plist::PlistXml::write(plist::PlistValue(reply)).value_or(std::string());
        // Newlines after the root element are legal XML, so the list still parses: a 300-byte body
        // gets 65,237 of them to reach 65,537.
        if (body.size() < kOversizeLength) body.append(kOversizeLength - body.size(), '\n');
        body.resize(kOversizeLength);
        const std::vector<uint8_t> message = framed(body, kOversizeLength);
        return socket.writeAll(message.data(), message.size());
    }
    case Fault::silence:
        // Returning false afterwards makes serve() end the connection.
        waitUntilClosed(socket);
        return false;
    case Fault::garbage: {
        static const std::string kGarbage = "\x13\x37not a property list\xff\xfe<plist><dict><key>";
        // The announced length is the true one, so the reader gets a whole message and fails at
        // parsing, not at framing. The connection then goes on.
        const std::vector<uint8_t> message = framed(kGarbage, static_cast<uint32_t>(kGarbage.size()));
        return socket.writeAll(message.data(), message.size());
    }
    }
    return false;
}

void SimLockdown::setFault(Fault fault) {
    std::lock_guard<std::mutex> guard(stateLock_);
    fault_ = fault;
}

// Passing Fault::none differs from passing nothing: it stores an entry that shields the phone from
// the common fault, while nothing removes the entry. Removing an absent one has no effect.
void SimLockdown::setFault(const std::string& phoneName, std::optional<Fault> fault) {
    std::lock_guard<std::mutex> guard(stateLock_);
    if (fault)
        phoneFaults_[phoneName] = *fault;
    else
        phoneFaults_.erase(phoneName);
}

SimLockdown::Fault SimLockdown::faultFor(const std::string& phoneName) const {
    std::lock_guard<std::mutex> guard(stateLock_);
    auto own = phoneFaults_.find(phoneName);
    return own != phoneFaults_.end() ? own->second : fault_;
}

int SimLockdown::nameRequests() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return nameRequests_;
}

// Returns a copy, since a service thread may replace the stored request at any moment. Empty until
// the first name request; other requests are not recorded.
std::optional<plist::Dictionary> SimLockdown::lastRequest() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return lastRequest_;
}

} // namespace qv::sim
