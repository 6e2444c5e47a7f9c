// The codec against the simulated daemon: the Connect relay, its refusals and its end.
#include "app/link/USBMuxCodec.h"

#include "tests/support/EnvScope.h"
#include "tests/support/TempDir.h"
#include "tools/quorvi-sim/SimUsbmuxd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

namespace qv::link {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Phone = sim::SimUsbmuxd::Phone;

// Echoes every byte back with a one-letter prefix per chunk, until the stream ends.
std::function<void(net::Socket, const Phone&)> echo(char mark, std::atomic<int>* ended = nullptr) {
    // The returned callable runs after echo() has returned, so it holds the mark by value. The
    // counter is held as a pointer and has to outlive each service that uses it.
    return [mark, ended](net::Socket socket, const Phone&) {
        // The mark is added per read, not per message: a text that arrived in two reads would come
        // back with two marks.
        char buffer[256];
        for (;;) {
            auto r = socket.readSome(buffer, sizeof buffer);
            if (r.status == net::IoResult::Status::interrupted) continue;
            if (r.status != net::IoResult::Status::ok) break;
            std::string reply = std::string(1, mark) + std::string(buffer, r.bytes);
            if (!socket.writeAll(reply.data(), reply.size())) break;
        }
        // Reached after a failed read, the end of the stream and a failed write alike, so the
        // count equals the services that have finished.
        if (ended) ++*ended;
    };
}

// Expects one byte more than it sends, for the mark: "hello" is 5 bytes, so 6 are read and
// "Ghello" returned. A failure yields a text no test expects, which names the failed step in the
// report.
std::string exchange(net::Socket& socket, const std::string& text) {
    if (!socket.writeAll(text.data(), text.size())) return "<write failed>";
    std::string reply(text.size() + 1, '\0');
    if (!socket.readExactly(reply.data(), reply.size())) return "<read failed>";
    return reply;
}

// True when the peer ends the stream within the time-out.
bool seesEnd(net::Socket& socket) {
    // Without the time-out, a stream that stays open would block the test. An unread byte also
    // gives false, so replies must be read in full beforehand.
    socket.setReceiveTimeout(5000ms);
    char b;
    return socket.readSome(&b, 1).status == net::IoResult::Status::closed;
}

class USBMuxSimulatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.ok());
        auto started = daemon_.start((temp_ / "usbmuxd.sock").string());
        ASSERT_TRUE(started) << started.error();
        // The address comes from the started daemon, and openTunnel() takes none, so this has to
        // precede the first codec call.
        address_.emplace(daemon_.socketAddress());
    }
    void TearDown() override {
        // One test stops the daemon itself, which makes this the second stop() there.
        daemon_.stop();
        address_.reset();
    }

    // Members are destroyed in reverse order, so the directory holding the socket outlasts the
    // daemon.
    test::TempDir temp_{"qv-simmux"};
    sim::SimUsbmuxd daemon_;
    std::optional<test::MuxAddressScope> address_;
};

TEST_F(USBMuxSimulatorTest, ConnectReachesThePortServiceOfThatPhone) {
    auto a = daemon_.attach("A", "SER-A");
    auto b = daemon_.attach("B", "SER-B");
    daemon_.registerPortService(2347, echo('G'));
    // Both registrations cover port 2347. The one naming SER-B answers for that phone, the general
    // one for A, and the marks tell them apart.
    daemon_.registerPortService("SER-B", 2347, sim::SimUsbmuxd::PortService{echo('B'), {}});

    auto toA = USBMuxCodec::openTunnel(a.deviceID, 2347, 3);
    auto toB = USBMuxCodec::openTunnel(b.deviceID, 2347, 3);
    ASSERT_TRUE(toA.ok()) << toA.error();
    ASSERT_TRUE(toB.ok()) << toB.error();
    EXPECT_EQ(exchange(*toA, "hello"), "Ghello");
    EXPECT_EQ(exchange(*toB, "hello"), "Bhello");
    // Both tunnels are still in scope and open, hence two relays.
    EXPECT_EQ(daemon_.openRelayCount(), 2);
}

TEST_F(USBMuxSimulatorTest, RefusedConnects) {
    auto a = daemon_.attach("A", "SER-A");
    // The second member decides whether a connection is accepted. Returning false refuses it with
    // the same number as a port without a service.
    daemon_.registerPortService(62078,
                                sim::SimUsbmuxd::PortService{echo('L'), [](const Phone&) { return false; }});

    struct Case {
        const char* what;
        uint32_t deviceID;
        uint16_t port;
        const char* reason;
    };
    // Only one phone is attached, so its ID plus 100 belongs to none. Number 2 stands for a
    // missing device, 3 for a port that can't be reached on a present one.
    const Case cases[] = {
        {"unknown device", a.deviceID + 100, 2347, "Connect refused (Number=2)"},
        {"nothing on the port", a.deviceID, 2347, "Connect refused (Number=3)"},
        {"service not accepting", a.deviceID, 62078, "Connect refused (Number=3)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto result = USBMuxCodec::openTunnel(c.deviceID, c.port, 3);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.reason);
    }
}

TEST_F(USBMuxSimulatorTest, UnpluggingThePhoneEndsItsTunnelsOnBothSides) {
    auto a = daemon_.attach("A", "SER-A");
    auto b = daemon_.attach("B", "SER-B");
    // The services write to this local through a pointer; the stop() below ends them while it
    // still exists.
    std::atomic<int> ended{0};
    daemon_.registerPortService(2347, echo('E', &ended));
    auto toA = USBMuxCodec::openTunnel(a.deviceID, 2347, 3);
    auto toB = USBMuxCodec::openTunnel(b.deviceID, 2347, 3);
    ASSERT_TRUE(toA.ok() && toB.ok());
    // Besides proving the relay works, this drains the reply, so seesEnd() meets the end and not a
    // leftover byte.
    ASSERT_EQ(exchange(*toA, "x"), "Ex");

    ASSERT_TRUE(daemon_.detach("A"));
    EXPECT_TRUE(seesEnd(*toA));
    EXPECT_EQ(exchange(*toB, "still"), "Estill") << "the other phone's tunnel stays up";
    // The old ID now counts as unknown: number 2, although the service on the port is still
    // registered.
    auto again = USBMuxCodec::openTunnel(a.deviceID, 2347, 3);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "Connect refused (Number=2)");

    daemon_.stop();
    EXPECT_TRUE(seesEnd(*toB));
    // One service ended with the detach of A, the other with stop().
    EXPECT_EQ(ended.load(), 2) << "stop() waits for the services";
}

TEST_F(USBMuxSimulatorTest, ServiceClosingItsEndClosesTheTunnel) {
    auto a = daemon_.attach("A");
    std::promise<void> served;
    auto servedDone = served.get_future();
    // The service owns its socket by value and gives it up on returning, which ends the stream.
    // The promise can be set only once, so this service suits a single connection.
    daemon_.registerPortService(2347, [&](net::Socket socket, const Phone& phone) {
        EXPECT_EQ(phone.name, "A");
        socket.writeAll("bye", 3);
        served.set_value();
    });
    auto tunnel = USBMuxCodec::openTunnel(a.deviceID, 2347, 3);
    ASSERT_TRUE(tunnel.ok()) << tunnel.error();
    char got[3];
    ASSERT_TRUE(tunnel->readExactly(got, 3));
    EXPECT_EQ(std::string(got, 3), "bye");
    EXPECT_TRUE(seesEnd(*tunnel));
    // The service is done with the promise before it goes out of scope.
    ASSERT_EQ(servedDone.wait_for(5s), std::future_status::ready);
}

TEST_F(USBMuxSimulatorTest, ListDevicesLeavesNetworkPhonesOut) {
    auto a = daemon_.attach("A", "SER-A");
    daemon_.attach("N", "SER-N", "Network");
    auto b = daemon_.attach("B");
    auto devices = USBMuxCodec::listMuxDevices();
    ASSERT_TRUE(devices);
    // The comparison includes the order: A before B as attached, with N missing between them. B
    // was attached without a serial, so its entry uses the one the daemon made from its name.
    EXPECT_EQ(*devices, (std::vector<USBMuxDevice>{{a.deviceID, "SER-A"}, {b.deviceID, b.serial}}));
    EXPECT_EQ(b.serial, sim::SimUsbmuxd::serialForName("B"));
}

} // namespace
} // namespace qv::link
