#pragma once

#include "app/link/USBMuxDevice.h"
#include "app/link/USBMuxListenerDelegate.h"
#include "platform/dispatch/Mutex.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/net/Socket.h"
#include "platform/plist/PlistValue.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qv::link {

// Keeps one "Listen" connection to usbmuxd for the life of the program and turns the
// daemon's Attached and Detached notifications into delegate calls. It retries every 2
// seconds while the daemon is absent or after the connection drops, and reconciles its
// table against a fresh device list whenever it (re)connects and after every detachment,
// so a missed notification is repaired at the next reconciliation.
//
// A phone is reported attached exactly when it enters the table and detached exactly when
// it leaves it; the same id is never reported attached twice without a detach between.
// Only USB-attached phones are reported. While the daemon's socket cannot be opened each
// retry logs "cannot open usbmuxd socket — retrying in 2s", and the system's reason is logged
// once for every change of reason (a missing daemon, a socket refused, a permission denied).
//
// Threads: the connection loop runs as one long task on the global user-initiated pool;
// the table lives on the serial queue "com.lantrel.usbmux.listener"; delegate calls are
// posted asynchronously to the main queue, in the order they were decided.
class USBMuxListener : public std::enable_shared_from_this<USBMuxListener> {
public:
    // An idle listener: empty table, not stopped, no connection.
    static std::shared_ptr<USBMuxListener> create();

    USBMuxListener(const USBMuxListener&) = delete;
    USBMuxListener& operator=(const USBMuxListener&) = delete;

    // Held weakly. Any thread.
    void setDelegate(std::weak_ptr<USBMuxListenerDelegate> delegate);

    // Clears `stopped` and starts the connection loop unless it is already running.
    // Returns at once. Any thread.
    void start();

    // What the owner does at termination: sets `stopped` and shuts the current Listen
    // connection down in both directions. The loop then closes the socket and ends without
    // logging or pausing; a pause in progress ends at once. A ListDevices exchange under way
    // finishes first (bounded by its 3-second reply time-out). Any thread.
    void stop();

    // Blocks until the connection loop has ended; false if it is still running when the
    // time-out passes. Any thread but the loop's.
    bool waitUntilStopped(dispatch::Duration timeout);

    // A copy of the table, taken on the listener's queue (for status and tests).
    std::vector<USBMuxDevice> devices() const;

    // Set at termination; read by the loop.
    std::atomic<bool> stopped{false};
    // The current Listen connection, −1 when none.
    std::atomic<int> listenFD{-1};

private:
    USBMuxListener();

    void runLoop();
    void connectionPass();
    void readNotifications(net::Socket& socket);
    void handleNotification(const plist::Dictionary& message);
    void logDropped(const std::string& what);
    void reconcileWithDaemon();
    void reconcile(const std::vector<USBMuxDevice>& list);
    void insertDevice(const USBMuxDevice& device);
    void removeDevice(uint32_t deviceID);
    bool adoptListenSocket(int fd);
    void releaseListenSocket(net::Socket& socket);
    void pause();
    bool finishLoopIfStopped();

    std::shared_ptr<dispatch::SerialQueue> queue_;
    // On queue_:
    std::map<uint32_t, USBMuxDevice> devices_;
    std::weak_ptr<USBMuxListenerDelegate> delegate_;

    // Guards loopRunning_ and the hand-over of listenFD between the loop and stop(), and
    // wakes a pause when stop() is called.
    dispatch::Mutex loopLock_;
    std::condition_variable loopChanged_;
    bool loopRunning_ GUARDED_BY(loopLock_) = false;
    uint64_t droppedMessages_ = 0; // the loop's thread
    std::string lastOpenFailure_;  // the loop's thread: the reason last logged, empty once connected
};

} // namespace qv::link
