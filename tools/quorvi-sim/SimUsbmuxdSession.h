#pragma once

#include "platform/net/Socket.h"
#include "platform/plist/PlistValue.h"
#include "tools/quorvi-sim/SimUsbmuxd.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace qv::sim {

// One client connection of the simulated daemon: answers requests until the client sends
// "Listen" (then it stays a notification stream) or a successful "Connect" (then it relays
// bytes between the client and the port's service until either side ends).
//
// Runs on a thread of its own (plus, for a relay, one thread for the other direction and
// one for the service's serve call). send() and shutdown() may be called from any thread.
class SimUsbmuxdSession {
public:
    SimUsbmuxdSession(SimUsbmuxd& daemon, net::Socket client);
    ~SimUsbmuxdSession(); // shutdown() and join()
    SimUsbmuxdSession(const SimUsbmuxdSession&) = delete;
    SimUsbmuxdSession& operator=(const SimUsbmuxdSession&) = delete;

    void start();

    // Writes one whole message to the client, giving up (and shutting the connection down)
    // after 2 seconds without progress.
    bool send(const std::vector<uint8_t>& bytes);
    // Ends the client connection and any relay; the threads then finish on their own.
    void shutdown();
    // Waits for every thread of the session.
    void join();

    bool finished() const; // every thread done
    bool isListening() const { return listening_ && !serveDone_; }
    bool isRelaying() const { return relaying_ && !serveDone_; }
    // The phone an established relay goes to (0 when none).
    uint32_t relayDeviceID() const { return relayDevice_; }

private:
    friend class SimUsbmuxd;

    void serve();
    bool handleConnect(const plist::Dictionary& request, uint32_t tag);
    void relay(net::Socket& from, net::Socket& to);
    void drainUntilClosed();

    SimUsbmuxd& daemon_;
    net::Socket client_;

    std::mutex writeLock_; // one message at a time to the client
    std::mutex stateLock_; // phoneSide_ and shutDown_ against shutdown() from other threads
    net::Socket phoneSide_;
    bool shutDown_ = false;

    std::atomic<bool> listening_{false};
    std::atomic<bool> relaying_{false};
    std::atomic<uint32_t> relayDevice_{0};
    std::atomic<bool> serveDone_{false};
    std::atomic<bool> serviceDone_{true};

    std::thread thread_;
    std::thread upstream_;
    std::thread service_;
};

} // namespace qv::sim
