/*
 * Drives a USBMuxListener over sockets and compares its delegate calls, its exact log lines and
 * its device list with what a daemon has told it. The tests run either against SimUsbmuxd, which
 * keeps a list of phones across stops and restarts, or against a FakeMuxPeer whose answers to
 * Listen are scripted down to the byte. Delegate calls arrive on the main thread, which the test
 * itself occupies, so they run when the test pumps the main queue. Tests therefore wait for a log
 * line or a number of events, then drain the queue, and only then compare the whole event list.
 */
#include "app/link/USBMuxListener.h"
#include "tests/support/Eventually.h"

#include "platform/dispatch/MainQueue.h"
#include "platform/log/MemorySink.h"
#include "platform/sys/Timing.h"
#include "tests/support/FakeMuxPeer.h"
#include "tests/support/EnvScope.h"
#include "tests/support/TempDir.h"
#include "tools/quorvi-sim/SimUsbmuxd.h"
#include "tools/quorvi-sim/SimUsbmuxdWire.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace qv::link {

// googletest finds this by argument-dependent lookup, so it stays in the device's namespace,
// outside the unnamed one below. A failed comparison then prints {1, SER-A}.
inline void PrintTo(const USBMuxDevice& d, std::ostream* os) {
    *os << "{" << d.deviceID << ", " << d.serial << "}";
}

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using dispatch::MainQueue;
using test::FakeMuxConnection;
using test::FakeMuxPeer;
using Wire = sim::SimUsbmuxdWire;

// These lines are matched whole. The "2s" is fixed wording: it stays in the text even when a time
// scale makes the real pause shorter or longer.
const std::string kCannotOpen = "QuorviMac: cannot open usbmuxd socket — retrying in 2s";
const std::string kConnected = "QuorviMac: connected to usbmuxd, sent Listen";
const std::string kDropped = "QuorviMac: listen connection dropped — retrying in 2s";
// Logged for a USB phone's Attached notification, not for a delegate call: a phone already known
// from the device list gets the line but no second report.
std::string attachedLine(uint32_t id) {
    return "QuorviMac: device attached DeviceID=" + std::to_string(id);
}
// Logged even for an id the listener does not know, so its presence alone does not mean the
// delegate was called.
std::string detachedLine(uint32_t id) {
    return "QuorviMac: device detached DeviceID=" + std::to_string(id);
}

// Records the delegate calls as "attach <id> <serial>" and "detach <id>", checking that
// each arrives on the main thread.
class RecordingDelegate : public USBMuxListenerDelegate {
public:
    void listenerDidAttach(const USBMuxDevice& device) override {
        EXPECT_TRUE(MainQueue::shared().isCurrent());
        events.push_back("attach " + std::to_string(device.deviceID) + " " + device.serial);
    }
    void listenerDidDetach(uint32_t deviceID) override {
        EXPECT_TRUE(MainQueue::shared().isCurrent());
        events.push_back("detach " + std::to_string(deviceID));
    }
    // Needs no lock because the callbacks and the predicates that read it both run on the main
    // thread.
    std::vector<std::string> events; // main thread only
};

class ListenerFixture : public ::testing::Test {
protected:
    // Makes the test's thread the main one, so that the delegate's isCurrent() checks hold while
    // the test pumps the queue.
    void SetUp() override { MainQueue::shared().becomeMainThread(); }

    // Runs even when SetUp failed before a listener was made, hence the null check. It also runs
    // after tests that stopped the listener themselves, so a second stop() must be accepted.
    void TearDown() override {
        if (listener_) {
            listener_->stop();
            EXPECT_TRUE(listener_->waitUntilStopped(5s));
        }
    }

    // Sets the delegate before start(), so the first device list cannot arrive with nobody to
    // report to. Every call makes a new listener but keeps the same delegate, whose events add up.
    void startListener() {
        listener_ = USBMuxListener::create();
        listener_->setDelegate(delegate_);
        listener_->start();
    }

    // Pumps the main queue until the delegate has seen `count` events.
    bool waitForEvents(size_t count, dispatch::Duration timeout = 5s) {
        // Being satisfied by more than `count` events, this wait cannot catch a surplus one. That
        // is left to the exact comparison after drainMain().
        return MainQueue::shared().pumpUntil([&] { return delegate_->events.size() >= count; }, timeout);
    }

    // Runs whatever the main queue already holds.
    void drainMain() {
        // The predicate is never true, so this pumps for the full 50 ms and gives an unwanted
        // extra event time to show up before the comparison.
        MainQueue::shared().pumpUntil([] { return false; }, 50ms);
    }

    // Declared first, so the scale is in force before any listener exists and is undone only after
    // the listener is gone.
    test::TimeScaleScope timeScale_{0.05}; // the 2-second pauses take 100 ms
    log::MemorySink log_;
    std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
    std::shared_ptr<USBMuxListener> listener_;
};

// ---- against the simulated daemon -------------------------------------------------------

class USBMuxListenerSimTest : public ListenerFixture {
protected:
    // Prepares the socket path but starts no daemon, so each test decides when the socket appears.
    // The address is optional because its path is known only once the temporary directory exists.
    void SetUp() override {
        ListenerFixture::SetUp();
        ASSERT_TRUE(temp_.ok());
        socketPath_ = (temp_ / "usbmuxd.sock").string();
        address_.emplace("UNIX:" + socketPath_);
    }
    // The listener goes first; otherwise it would take the daemon's end for a dropped connection
    // and begin to retry.
    void TearDown() override {
        ListenerFixture::TearDown();
        daemon_.stop();
        address_.reset();
    }
    // Can be called again after stop(), on the same path. A failed ASSERT leaves only this helper,
    // so the calling test goes on to its next wait.
    void startDaemon() {
        auto started = daemon_.start(socketPath_);
        ASSERT_TRUE(started) << started.error();
    }

    // Declared before the daemon, so the directory holding the socket file outlives it.
    test::TempDir temp_{"qv-listener"};
    std::string socketPath_;
    std::optional<test::MuxAddressScope> address_;
    sim::SimUsbmuxd daemon_;
};

TEST_F(USBMuxListenerSimTest, RetriesWithoutDaemonThenReportsPhonesAlreadyPluggedIn) {
    auto a = daemon_.attach("A", "SER-A");
    auto b = daemon_.attach("B", "SER-B");
    startListener();
    // The third argument is the number of occurrences to wait for: three failed attempts, with two
    // shortened pauses between them.
    ASSERT_TRUE(log_.waitForLine(kCannotOpen, 5s, 3));
    EXPECT_EQ(log_.count(kConnected), 0);
    EXPECT_TRUE(delegate_->events.empty());

    startDaemon();
    ASSERT_TRUE(log_.waitForLine(kConnected, 5s));
    ASSERT_TRUE(waitForEvents(2));
    // The daemon also announces both phones right after Listen: logged, not reported again.
    ASSERT_TRUE(log_.waitForLine(attachedLine(b.deviceID), 5s));
    // Waiting for B's line covers A's as well, as this relies on the daemon announcing A before B.
    EXPECT_EQ(log_.count(attachedLine(a.deviceID)), 1);
    drainMain();
    EXPECT_EQ(delegate_->events, (std::vector<std::string>{"attach 1 SER-A", "attach 2 SER-B"}));
    EXPECT_EQ(listener_->devices(), (std::vector<USBMuxDevice>{{1, "SER-A"}, {2, "SER-B"}}));
}

TEST_F(USBMuxListenerSimTest, PhonesComingAndGoingWhileListening) {
    startDaemon();
    startListener();
    // Both sides must be past Listen before a phone is plugged in. Otherwise A could reach the
    // delegate through the device list and its notification would go untested.
    ASSERT_TRUE(daemon_.waitForListeners(1, 5000ms));
    ASSERT_TRUE(log_.waitForLine(kConnected, 5s));

    // Plugged in before A, so by the time A has been reported the listener has already passed over
    // this one.
    auto net = daemon_.attach("Wi-Fi phone", "NET-1", "Network");
    auto a = daemon_.attach("A", "SER-A");
    ASSERT_TRUE(waitForEvents(1));
    // A is pulled out only after its attachment was seen, so both changes are observed one at a
    // time.
    ASSERT_TRUE(daemon_.detach("A"));
    ASSERT_TRUE(waitForEvents(2));
    auto b = daemon_.attach("B", "SER-B");
    ASSERT_TRUE(waitForEvents(3));
    drainMain();

    EXPECT_EQ(delegate_->events,
              (std::vector<std::string>{"attach " + std::to_string(a.deviceID) + " SER-A",
                                        "detach " + std::to_string(a.deviceID),
                                        "attach " + std::to_string(b.deviceID) + " SER-B"}));
    EXPECT_EQ(log_.count(attachedLine(a.deviceID)), 1);
    EXPECT_EQ(log_.count(detachedLine(a.deviceID)), 1);
    EXPECT_EQ(log_.count(attachedLine(net.deviceID)), 0) << "a network-attached phone is ignored";
}

TEST_F(USBMuxListenerSimTest, EachRetryIsLoggedAndTheReasonOnceForEveryChangeOfReason) {
    // The reason ends in the system's error text: ENOENT while there is no socket file,
    // ECONNREFUSED when the file exists but nobody listens on it.
    const std::string prefix = "QuorviMac: usbmuxd socket unavailable: cannot connect to UNIX:" + socketPath_ + ": ";
    const std::string missing = prefix + "No such file or directory";
    const std::string refused = prefix + "Connection refused";
    startListener();
    ASSERT_TRUE(log_.waitForLine(kCannotOpen, 5s, 3));
    // Three attempts failed for the same reason, so the retry line is there three times and the
    // reason once.
    EXPECT_EQ(log_.count(missing), 1);

    // A socket file that nobody listens on any more: another reason, told once.
    {
        // bind() creates the socket file and closing the descriptor does not remove it. Without a
        // listen() in between, connecting to the path is refused.
        io::UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // copy() writes no terminator. The zeroed struct and the byte held back by "- 1" leave the
        // path null-terminated.
        socketPath_.copy(addr.sun_path, sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    ASSERT_TRUE(log_.waitForLine(refused, 5s));
    // The number of retries so far depends on timing, so it is read here and two more are awaited.
    // Both fail with the refusal, whose reason must still be there only once.
    const int retries = log_.count(kCannotOpen);
    ASSERT_TRUE(log_.waitForLine(kCannotOpen, 5s, retries + 2));
    EXPECT_EQ(log_.count(refused), 1);
    EXPECT_EQ(log_.count(missing), 1);

    // The daemon comes; after a connection a failure tells its reason again.
    startDaemon();
    ASSERT_TRUE(log_.waitForLine(kConnected, 5s));
    // The expected reason is the missing file, not a refusal, so the socket file must be gone once
    // the daemon stops. Its count reaches 2: once at the start and once after this connection.
    daemon_.stop();
    ASSERT_TRUE(log_.waitForLine(kDropped, 5s));
    ASSERT_TRUE(log_.waitForLine(missing, 5s, 2));
}

TEST_F(USBMuxListenerSimTest, DaemonRestartReconnectsAndReconcilesChangesMadeMeanwhile) {
    startDaemon();
    auto a = daemon_.attach("A", "SER-A");
    auto kept = daemon_.attach("Kept", "SER-K");
    startListener();
    ASSERT_TRUE(waitForEvents(2));
    // Makes sure that the stop below cuts an established Listen connection, which is what produces
    // the dropped line.
    ASSERT_TRUE(daemon_.waitForListeners(1, 5000ms));

    daemon_.stop();
    ASSERT_TRUE(log_.waitForLine(kDropped, 5s));
    // While the daemon is down, A is pulled out and C plugged in.
    ASSERT_TRUE(daemon_.detach("A"));
    auto c = daemon_.attach("C", "SER-C");
    // Shows that an attempt failed while the daemon was down, so the next connection is a true
    // reconnection.
    ASSERT_TRUE(log_.waitForLine(kCannotOpen, 5s));
    startDaemon();
    ASSERT_TRUE(log_.waitForLine(kConnected, 5s, 2));
    ASSERT_TRUE(waitForEvents(4));
    // After Listen the daemon announces Kept and C again; neither is reported twice.
    ASSERT_TRUE(log_.waitForLine(attachedLine(c.deviceID), 5s));
    // Kept's line comes once for each of the two Listens, while the delegate hears of it once.
    ASSERT_TRUE(log_.waitForLine(attachedLine(kept.deviceID), 5s, 2));
    drainMain();

    // On reconnecting, the new list is compared with the known phones: A is missing and C is new,
    // with the missing one reported first. Kept is in both and causes no event.
    EXPECT_EQ(delegate_->events,
              (std::vector<std::string>{"attach " + std::to_string(a.deviceID) + " SER-A",
                                        "attach " + std::to_string(kept.deviceID) + " SER-K",
                                        "detach " + std::to_string(a.deviceID),
                                        "attach " + std::to_string(c.deviceID) + " SER-C"}));
    // Failed attempts while the daemon is down count as "cannot open", not as further drops.
    EXPECT_EQ(log_.count(kDropped), 1);
}

TEST_F(USBMuxListenerSimTest, StopEndsTheLoopAtOnceWithoutLogging) {
    startDaemon();
    startListener();
    ASSERT_TRUE(log_.waitForLine(kConnected, 5s));
    // Once the daemon counts the listener, the stop meets an open Listen connection instead of one
    // still being made.
    ASSERT_TRUE(daemon_.waitForListeners(1, 5000ms));
    listener_->stop();
    EXPECT_TRUE(listener_->waitUntilStopped(2s));
    // With the loop ended, -1 says that no Listen descriptor is held any more; the daemon's count
    // of 0 below confirms the close from the other end.
    EXPECT_EQ(listener_->listenFD.load(), -1);
    EXPECT_TRUE(daemon_.waitForListeners(0, 5000ms));
    EXPECT_EQ(log_.count(kDropped), 0);
}

TEST_F(USBMuxListenerSimTest, StopInterruptsTheRetryPause) {
    // Overrides the fixture's scale for this test: 2 s times 30 is 60 s. Stopping within the 20 s
    // allowed below is then possible only if the pause is cut short.
    test::TimeScaleScope longPauses(30); // a 60-second pause, which the stop must cut short
    startListener();
    ASSERT_TRUE(log_.waitForLine(kCannotOpen, 5s));
    listener_->stop();
    ASSERT_TRUE(listener_->waitUntilStopped(20s));
    EXPECT_EQ(log_.count(kCannotOpen), 1);

    // And it can be started again.
    startDaemon();
    // The daemon is up before this start so that the first attempt connects. A failed one would
    // begin another 60-second pause, far beyond the 5 s wait.
    listener_->start();
    EXPECT_TRUE(log_.waitForLine(kConnected, 5s));
}

// ---- against a scripted daemon ------------------------------------------------------------

// Answers every ListDevices with the current list and runs the queued Listen scripts (one
// per Listen connection, in order; once they are used up a Listen stays silent).
class USBMuxListenerRawTest : public ListenerFixture {
protected:
    using ListenScript = std::function<void(FakeMuxConnection&)>;

    void SetUp() override {
        ListenerFixture::SetUp();
        ASSERT_TRUE(peer_.listening());
        peer_.setFallback([this](FakeMuxConnection& c) { serve(c); });
    }
    // serve() holds a Listen connection until the listener hangs up, so the listener is stopped
    // before the peer.
    void TearDown() override {
        ListenerFixture::TearDown();
        peer_.stop();
    }

    // Handles one request per call: a ListDevices is answered at once, while a Listen is
    // acknowledged, scripted and then held open.
    void serve(FakeMuxConnection& c) {
        auto request = c.readRequest();
        if (!request) return;
        const std::string type = request->messageType();
        if (type == "ListDevices") {
            // Counted before the answer is sent, so a changed count tells that a request has
            // arrived, not that the listener has its answer.
            listDevicesRequests_++;
            c.sendMessage(Wire::deviceList(list()), request->tag);
            return;
        }
        if (type != "Listen") return;
        ListenScript script;
        {
            // The script is moved out under the lock but run after its release, because scripts
            // call setList(), which takes this same non-recursive mutex.
            std::lock_guard<std::mutex> guard(lock_);
            if (!listenScripts_.empty()) {
                script = std::move(listenScripts_.front());
                listenScripts_.erase(listenScripts_.begin());
            }
            ++listensServed_;
        }
        // The acknowledgement precedes the script, so whatever the script sends follows it on the
        // stream as notifications.
        c.sendMessage(Wire::result(0), request->tag);
        if (script) script(c);
        c.waitForClose();
    }

    // Changes only what the next ListDevices is told; nothing is sent to the listener.
    void setList(std::vector<uint32_t> ids) {
        std::lock_guard<std::mutex> guard(lock_);
        ids_ = std::move(ids);
    }
    // Builds the phones from the ids under the lock: id 5 becomes serial "SER-5" on USB, matching
    // what attached(5) announces.
    std::vector<sim::SimUsbmuxd::Phone> list() {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<sim::SimUsbmuxd::Phone> phones;
        for (uint32_t id : ids_)
            phones.push_back({id, "SER-" + std::to_string(id), "phone", "USB"});
        return phones;
    }
    void addListenScript(ListenScript script) {
        std::lock_guard<std::mutex> guard(lock_);
        listenScripts_.push_back(std::move(script));
    }

    static std::vector<uint8_t> attached(uint32_t id, const char* connection = "USB") {
        return Wire::encode(Wire::attached({id, "SER-" + std::to_string(id), "phone", connection}));
    }
    // Puts the messages into one buffer so that a single send() carries them back to back.
    static std::vector<uint8_t> join(std::vector<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> out;
        for (auto& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    }
    // Writes `length` into the header unchecked, so it can contradict the payload. A consistent
    // message has 16, the header's size, plus the payload's size.
    static std::vector<uint8_t> raw(uint32_t length, const std::string& payload) {
        auto out = Wire::header(length, 1, 8, 0);
        out.insert(out.end(), payload.begin(), payload.end());
        return out;
    }

    FakeMuxPeer peer_;
    // Initialised from peer_, which must therefore be declared above it.
    test::MuxAddressScope address_{peer_.address()};
    std::mutex lock_;
    std::vector<uint32_t> ids_;
    std::vector<ListenScript> listenScripts_;
    std::atomic<int> listDevicesRequests_{0};
    std::atomic<int> listensServed_{0}; // Listen requests that have taken their script (or none)
};

TEST_F(USBMuxListenerRawTest, MessagesSplitAcrossReadsAndMergedInOneRead) {
    addListenScript([this](FakeMuxConnection& c) {
        // Keeps the list in step with the notifications, so a later ListDevices would not make
        // these phones look unplugged.
        setList({5, 6, 7});
        // Two notifications in one write, then one a byte at a time.
        c.send(join({attached(5), attached(6)}));
        c.sendInPieces(attached(7), 5, 1ms);
    });
    startListener();
    ASSERT_TRUE(waitForEvents(3));
    ASSERT_TRUE(log_.waitForLine(attachedLine(7), 5s));
    drainMain();
    EXPECT_EQ(delegate_->events,
              (std::vector<std::string>{"attach 5 SER-5", "attach 6 SER-6", "attach 7 SER-7"}));
    // Incomplete reads must be continued, not taken for the end of the connection.
    EXPECT_EQ(log_.count(kDropped), 0);
}

TEST_F(USBMuxListenerRawTest, MalformedNotificationsAreSkippedAndTheStreamGoesOn) {
    // 19 characters long, which gives a header length of 35 below and the "19 bytes" in the log.
    const std::string notPlist = "not a property list";
    addListenScript([&, this](FakeMuxConnection& c) {
        setList({8});
        c.send(join({
            raw(16, ""),                                         // no payload
            raw(16 + uint32_t(notPlist.size()), notPlist),       // not a property list
            Wire::encode({{"MessageType", 3}, {"DeviceID", 8}}), // type not a string
            Wire::encode({{"MessageType", "Paired"}, {"DeviceID", 8}}),
            Wire::encode(Wire::result(0)),
            Wire::encode({{"MessageType", "Attached"}}),                    // no id
            attached(9, "Network"),                                         // network-attached phone
            Wire::encode({{"MessageType", "Detached"}, {"DeviceID", "8"}}), // id not a number
            attached(8),
        }));
    });
    startListener();
    // The valid notification for 8 comes last, so its line proves that everything before it was
    // consumed and the stream stayed in step.
    ASSERT_TRUE(log_.waitForLine(attachedLine(8), 5s));
    ASSERT_TRUE(waitForEvents(1));
    drainMain();
    EXPECT_EQ(delegate_->events, (std::vector<std::string>{"attach 8 SER-8"}));
    EXPECT_EQ(log_.count(attachedLine(9)), 0);
    EXPECT_EQ(log_.countContaining("device detached"), 0);
    EXPECT_EQ(log_.count(kDropped), 0);
    // What was dropped is said (the network-attached phone and the unknown type are no fault).
    EXPECT_EQ(log_.lines().size() >= 5u, true);
    for (const char* line : {
             "QuorviMac: usbmuxd message dropped: not a property-list dictionary (0 bytes) (1 so far)",
             "QuorviMac: usbmuxd message dropped: not a property-list dictionary (19 bytes) (2 so far)",
             "QuorviMac: usbmuxd message dropped: notification without a MessageType (3 so far)",
             "QuorviMac: usbmuxd message dropped: Attached: no DeviceID (4 so far)",
             "QuorviMac: usbmuxd message dropped: Detached: DeviceID is a string (\"8\") (5 so far)",
         })
        EXPECT_EQ(log_.count(line), 1) << line;
    // Five of the eight messages before the valid one are counted: "Paired", the result and the
    // network-attached phone add no line.
    EXPECT_EQ(log_.countContaining("usbmuxd message dropped"), 5);
}

// A header of another protocol version or message type, and ids that do not fit the
// daemon's 32-bit handles, are refused with a line rather than read as something else.
TEST_F(USBMuxListenerRawTest, WrongHeadersAndOutOfRangeIdsAreRefusedAndSaid) {
    // Swaps the 16-byte header for one with another version or type but the right length, so the
    // listener can skip the message and find the next. `message` must include its own header.
    auto withHeader = [](uint32_t version, uint32_t type, const std::vector<uint8_t>& message) {
        auto out = Wire::header(uint32_t(message.size()), version, type, 0);
        out.insert(out.end(), message.begin() + 16, message.end());
        return out;
    };
    // Starts from a valid record and replaces only the id, so nothing else can be the cause of the
    // refusal.
    auto attachedWithId = [](plist::PlistValue id) {
        plist::Dictionary record = Wire::attached({1, "SER-X", "phone", "USB"});
        record.insert_or_assign("DeviceID", id);
        return Wire::encode(record);
    };
    addListenScript([&, this](FakeMuxConnection& c) {
        setList({8});
        c.send(join({
            withHeader(7, 99, attached(11)),
            withHeader(1, 99, attached(12)),
            attachedWithId(plist::PlistValue(int64_t(1) << 40)),
            attachedWithId(plist::PlistValue(int64_t(-1))),
            attachedWithId(plist::PlistValue(2.5)),
            attached(8),
        }));
    });
    startListener();
    ASSERT_TRUE(log_.waitForLine(attachedLine(8), 5s));
    ASSERT_TRUE(waitForEvents(1));
    drainMain();
    EXPECT_EQ(delegate_->events, (std::vector<std::string>{"attach 8 SER-8"}));
    for (const char* line : {
             "QuorviMac: usbmuxd message dropped: header version 7, message type 99 (expected 1, 8) (1 so far)",
             "QuorviMac: usbmuxd message dropped: header version 1, message type 99 (expected 1, 8) (2 so far)",
             "QuorviMac: usbmuxd message dropped: Attached: DeviceID 1099511627776 is out of range (3 so far)",
             "QuorviMac: usbmuxd message dropped: Attached: DeviceID -1 is out of range (4 so far)",
         })
        EXPECT_EQ(log_.count(line), 1) << line << "\n" << ::testing::PrintToString(log_.lines());
    // Only the start of this line is compared, which leaves the wording after 2.5 open.
    EXPECT_EQ(log_.countContaining("usbmuxd message dropped: Attached: DeviceID 2.5"), 1);
}

TEST_F(USBMuxListenerRawTest, DetachedNotificationsAndTheReconciliationThatFollows) {
    setList({5});
    addListenScript([this](FakeMuxConnection& c) {
        // Unknown id: logged and reconciled, not reported.
        const int before = listDevicesRequests_;
        c.sendMessage(Wire::detached(99));
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (listDevicesRequests_ == before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        // A stale Detached for a phone that is still plugged in: reported, then the
        // reconciliation reports it attached again.
        c.sendMessage(Wire::detached(5));
    });
    startListener();
    ASSERT_TRUE(waitForEvents(3));
    drainMain();
    // The first attachment comes from the initial list, the detachment from the notification, and
    // the second attachment from the list, which still holds 5.
    EXPECT_EQ(delegate_->events, (std::vector<std::string>{"attach 5 SER-5", "detach 5", "attach 5 SER-5"}));
    EXPECT_EQ(log_.count(detachedLine(99)), 1);
    EXPECT_EQ(log_.count(detachedLine(5)), 1);
}

TEST_F(USBMuxListenerRawTest, ReconciliationReportsPhonesGoneAndNew) {
    setList({1, 2});
    addListenScript([this](FakeMuxConnection& c) {
        // The daemon lost track of 1 and found 3 without saying so; the next detachment's
        // reconciliation repairs both.
        setList({2, 3});
        // The unknown id 42 serves only to set off a reconciliation. Going from {1, 2} to {2, 3}
        // it reports 1 gone and 3 new, and says nothing about 2.
        c.sendMessage(Wire::detached(42));
    });
    startListener();
    ASSERT_TRUE(waitForEvents(4));
    drainMain();
    EXPECT_EQ(delegate_->events,
              (std::vector<std::string>{"attach 1 SER-1", "attach 2 SER-2", "detach 1", "attach 3 SER-3"}));
}

TEST_F(USBMuxListenerRawTest, UnconsumableHeaderDropsTheConnection) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"length below 16", raw(8, "")},
        {"length beyond any message", raw(0x7fffffff, "")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both cases share one fixture, so the log, list and scripts are emptied for the counts
        // below to start from zero.
        log_.clear();
        {
            std::lock_guard<std::mutex> guard(lock_);
            ids_.clear();
            listenScripts_.clear();
        }
        addListenScript([bytes = c.bytes](FakeMuxConnection& conn) {
            conn.send(join({bytes, attached(9)}));
        });
        // Taken before the start: this case adds one Listen that runs the script and one silent
        // Listen after reconnecting, hence served + 2.
        const int served = listensServed_;
        startListener();
        ASSERT_TRUE(log_.waitForLine(kDropped, 5s));
        EXPECT_EQ(log_.count(attachedLine(9)), 0) << "nothing after the bad header is read";
        ASSERT_TRUE(log_.waitForLine(kConnected, 5s, 2)) << "it reconnects";
        // The daemon has taken the reconnection's Listen too, so it cannot take the next case's script.
        ASSERT_TRUE(qv::test::eventually([&] { return listensServed_ >= served + 2; }));
        listener_->stop();
        ASSERT_TRUE(listener_->waitUntilStopped(5s));
    }
}

TEST_F(USBMuxListenerRawTest, DaemonClosingTheListenConnectionIsRetried) {
    // The connection is acknowledged and then closed. The second Listen finds no script left and
    // stays open, and since every connect succeeds no "cannot open" line appears.
    addListenScript([](FakeMuxConnection& c) { c.close(); });
    startListener();
    ASSERT_TRUE(log_.waitForLine(kDropped, 5s));
    ASSERT_TRUE(log_.waitForLine(kConnected, 5s, 2));
    EXPECT_EQ(log_.count(kCannotOpen), 0);
}

} // namespace
} // namespace qv::link
