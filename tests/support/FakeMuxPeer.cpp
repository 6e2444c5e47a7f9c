/*
 * Plays a server on a Unix socket whose behaviour a test sets connection by connection. The accept
 * thread hands a new connection the next queued script, or the fallback when the queue is empty,
 * and runs it on a thread of its own. lock_ guards the scripts, connections and recorded requests,
 * and changed_ is notified when a connection or request is added. The destructor ends it all
 * through stop.
 */
#include "tests/support/FakeMuxPeer.h"

#include <cstdlib>
#include <filesystem>

namespace qv::test {

FakeMuxPeer::FakeMuxPeer() {
    if (!folder_.ok()) return;
    path_ = (folder_ / "usbmuxd.sock").string();
    // Set before the accept thread starts, which may need it at once. It takes in one request and
    // returns without an answer, and the connection is then closed.
    fallback_ = [](FakeMuxConnection& c) { c.readRequest(); };
    listener_ = net::Listener::bindUnix(path_);
    if (listener_) acceptThread_ = std::thread([this] { acceptLoop(); });
}

FakeMuxPeer::~FakeMuxPeer() { stop(); }

void FakeMuxPeer::enqueue(Script script) {
    std::lock_guard<std::mutex> guard(lock_);
    scripts_.push_back(std::move(script));
}

void FakeMuxPeer::setFallback(Script script) {
    std::lock_guard<std::mutex> guard(lock_);
    fallback_ = std::move(script);
}

void FakeMuxPeer::acceptLoop() {
    while (auto socket = listener_->accept()) {
        std::lock_guard<std::mutex> guard(lock_);
        if (stopped_) return;
        Script script = fallback_;
        if (!scripts_.empty()) {
            script = std::move(scripts_.front());
            scripts_.pop_front();
        }
        auto connection = std::make_shared<FakeMuxConnection>(std::move(*socket), connections_++,
                                                              [this](const FakeMuxConnection::Message& m) {
                                                                  std::lock_guard<std::mutex> g(lock_);
                                                                  requests_.push_back(m);
                                                                  changed_.notify_all();
                                                              });
        open_.push_back(connection);
        // The script runs without lock_, because recording a request takes that lock. The close is
        // needed since open_ still holds the connection.
        threads_.emplace_back([connection, script] {
            if (script) script(*connection);
            connection->close();
        });
        changed_.notify_all();
    }
}

void FakeMuxPeer::stop() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (stopped_) return;
        stopped_ = true;
    }
    if (listener_) listener_->shutdown();
    // With the accept thread gone, no connection or script thread can be added behind the steps
    // below.
    if (acceptThread_.joinable()) acceptThread_.join();
    listener_.reset();
    std::vector<std::thread> threads;
    {
        // Closing the connections comes before the joins so that scripts waiting for input can
        // end. The joins happen outside the lock, as a script still recording a request would
        // otherwise wait for it forever.
        std::lock_guard<std::mutex> guard(lock_);
        for (auto& c : open_)
            c->close();
        threads.swap(threads_);
    }
    for (auto& t : threads)
        t.join();
}

int FakeMuxPeer::connectionCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return connections_;
}

bool FakeMuxPeer::waitForConnections(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, timeout, [&] { return connections_ >= count; });
}

std::vector<FakeMuxConnection::Message> FakeMuxPeer::requests() const {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
}

} // namespace qv::test
