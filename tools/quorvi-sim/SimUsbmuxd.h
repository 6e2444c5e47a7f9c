#pragma once

#include "platform/net/Listener.h"
#include "platform/net/Socket.h"
#include "platform/sys/Result.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qv::sim {

class SimUsbmuxdSession;

// A stand-in for the USB multiplexing daemon: serves usbmuxd's property-list protocol on a
// Unix socket of its own, for simulated phones that come and go while it runs.
//
// - "Listen": Result 0, then an Attached notification for every phone already attached,
//   then Attached / Detached notifications as phones come and go.
// - "ListDevices": the DeviceList of every attached phone (network-attached ones included,
//   as the daemon does).
// - "Connect": Number 2 for an unknown device; Number 3 when nothing serves the port on that
//   phone or its service refuses; else Number 0, after which the client's socket is relayed
//   byte for byte to a socket handed to the port's service. Detaching the phone, stopping
//   the daemon, the client closing or the service closing ends the relay, so each side sees
//   the end of the stream, as with a real phone pulled out.
// - Any other request: Number 1.
//
// Thread-safe. Every client connection runs on a thread of its own; stop() ends them all.
class SimUsbmuxd {
public:
    struct Phone {
        uint32_t deviceID = 0;
        std::string serial;
        std::string name;
        std::string connectionType = "USB"; // "Network" for a phone attached over Wi-Fi
    };

    // What answers on one port of a phone.
    struct PortService {
        // Takes the phone's end of an established connection and owns it. Runs on a thread
        // of its own: it may serve inline and return once the socket ends (it must not
        // outlive stop(), which waits for it), or hand the socket on and return at once.
        std::function<void(net::Socket socket, const Phone& phone)> serve;
        // Asked before the Connect is answered; false refuses it with Number 3 (nothing
        // listening on the port). Unset: always accepts.
        std::function<bool(const Phone& phone)> accepting;
    };

    SimUsbmuxd();
    ~SimUsbmuxd(); // stop()
    SimUsbmuxd(const SimUsbmuxd&) = delete;
    SimUsbmuxd& operator=(const SimUsbmuxd&) = delete;

    // Listens on `socketPath` (a stale socket file there is replaced). Fails with the reason
    // when it cannot. May be called again after stop(): the phones are kept, as they stay
    // plugged in across a daemon restart.
    sys::Result<void> start(const std::string& socketPath);
    // Closes the listening socket (and removes its file), every client connection and every
    // relay, and waits for their threads and the services' serve calls to end.
    void stop();
    bool running() const;

    const std::string& socketPath() const { return socketPath_; }
    // The value for $USBMUXD_SOCKET_ADDRESS: "UNIX:" + socketPath().
    std::string socketAddress() const;

    // Plugs a phone in; ids count up from 1 and are never reused by this daemon. An empty
    // serial gets one derived from the name (see serialForName). Listeners are notified.
    Phone attach(const std::string& name, std::string serial = {}, std::string connectionType = "USB");
    // Pulls the first phone of that name (or id) out: listeners are notified and every relay
    // to it ends. False when there is no such phone.
    bool detach(const std::string& name);
    bool detachID(uint32_t deviceID);
    std::vector<Phone> phones() const;
    std::optional<Phone> phone(const std::string& name) const;

    // Services. A phone-specific one (by serial) wins over the one for every phone.
    void registerPortService(uint16_t port, PortService service);
    void registerPortService(uint16_t port, std::function<void(net::Socket, const Phone&)> serve);
    void registerPortService(const std::string& serial, uint16_t port, PortService service);
    void unregisterPortService(uint16_t port);
    void unregisterPortService(const std::string& serial, uint16_t port);

    // Observation, for tests.
    int listenerCount() const;  // open Listen connections
    int openRelayCount() const; // established Connect relays still running
    bool waitForListeners(int count, std::chrono::milliseconds timeout) const;

    // A stable serial in the style of a recent iPhone's: "00008030-" and 16 hex digits.
    static std::string serialForName(const std::string& name);

private:
    friend class SimUsbmuxdSession;

    // For sessions.
    std::optional<Phone> phoneByID(uint32_t deviceID) const;
    std::optional<PortService> serviceFor(const Phone& phone, uint16_t port) const;
    // Marks the session as a listener and sends it the Listen result and the current phones,
    // all under the state lock so that no change slips in between. False if writing failed.
    bool beginListening(SimUsbmuxdSession& session, uint32_t tag);
    void sessionChanged();

    void acceptLoop();
    void reapFinishedSessions();
    void notifyListeners(const std::vector<uint8_t>& message); // under stateLock_
    bool detachLocked(std::vector<Phone>::iterator it);

    mutable std::mutex stateLock_;
    mutable std::condition_variable stateChanged_;
    std::vector<Phone> phones_;
    uint32_t nextDeviceID_ = 1;
    std::map<uint16_t, PortService> services_;
    std::map<std::pair<std::string, uint16_t>, PortService> phoneServices_;
    std::vector<std::shared_ptr<SimUsbmuxdSession>> sessions_;
    bool running_ = false;

    std::mutex runLock_; // serialises start() and stop()
    std::string socketPath_;
    std::optional<net::Listener> listener_;
    std::thread acceptThread_;
};

} // namespace qv::sim
