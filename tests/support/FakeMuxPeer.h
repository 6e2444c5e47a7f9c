#pragma once

#include "platform/net/Listener.h"
#include "tests/support/FakeMuxConnection.h"
#include "tests/support/TempDir.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

// A scriptable stand-in for usbmuxd that can send anything, including malformed input.
// It listens on a socket in a fresh temporary folder; every accepted connection runs the
// next queued script on a thread of its own (or the fallback script when none is queued).
// Every request read through a connection is recorded.
class FakeMuxPeer {
public:
    using Script = std::function<void(FakeMuxConnection&)>;

    FakeMuxPeer();
    ~FakeMuxPeer(); // stop(), then removes the folder
    FakeMuxPeer(const FakeMuxPeer&) = delete;
    FakeMuxPeer& operator=(const FakeMuxPeer&) = delete;

    bool listening() const { return listener_.has_value(); }
    const std::string& path() const { return path_; }
    // The value for $USBMUXD_SOCKET_ADDRESS.
    std::string address() const { return "UNIX:" + path_; }

    void enqueue(Script script);
    // Default fallback: read one request and close.
    void setFallback(Script script);

    // Stops accepting, ends every connection (a script blocked reading sees the end) and
    // waits for the scripts. Connecting afterwards fails.
    void stop();

    int connectionCount() const;
    bool waitForConnections(int count, std::chrono::milliseconds timeout) const;
    std::vector<FakeMuxConnection::Message> requests() const;

private:
    void acceptLoop();

    TempDir folder_{"qv-fakemux"};
    std::string path_;
    std::optional<net::Listener> listener_;
    std::thread acceptThread_;

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::deque<Script> scripts_;
    Script fallback_;
    int connections_ = 0;
    bool stopped_ = false;
    std::vector<std::shared_ptr<FakeMuxConnection>> open_;
    std::vector<std::thread> threads_;
    std::vector<FakeMuxConnection::Message> requests_;
};

} // namespace qv::test
