/*
 * Runs sockets and listeners over real Unix sockets, loopback TCP and connected pairs: whole
 * transfers, time-outs, wake-ups from another thread, closed peers and the life of a listener's
 * socket file. Where a call may block until its partner acts, one end runs on a second thread and
 * the test's own thread plays the other. readExactly and the plain writeAll are judged as success
 * or failure, while readSome and the writeAll with a deadline give an IoResult whose status, byte
 * count and error are checked one by one.
 */
#include "platform/net/Socket.h"
#include "platform/net/Listener.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace qv::net {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class SocketTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(temp_.ok()); }
    std::string path(const char* name) const { return (temp_ / name).string(); }

    // Made when the fixture is constructed, before SetUp runs, so SetUp can stop a test whose
    // directory could not be created.
    test::TempDir temp_{"qv-net"};
};

TEST_F(SocketTest, UnixListenerAndClientExchangeBytes) {
    auto listener = Listener::bindUnix(path("s.sock"));
    ASSERT_TRUE(listener);
    auto client = Socket::connect(SocketAddress::unixSocket(path("s.sock")));
    ASSERT_TRUE(client);
    // connect has already returned although nothing was accepted yet: the kernel queues the
    // connection in the listen backlog, so one thread can play both ends here.
    auto server = listener->accept(2000ms);
    ASSERT_TRUE(server);

    std::vector<uint8_t> big(1 << 20);
    // 7 is odd, so the pattern passes through all 256 byte values before it repeats, and a lost or
    // swapped byte shows up in the comparison.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = uint8_t(i * 7);
    // 1 MiB may be more than the socket buffers hold, in which case writeAll blocks until the
    // server reads. On one thread, the write would then never return.
    auto writer = std::async(std::launch::async, [&] { return client->writeAll(big.data(), big.size()); });
    std::vector<uint8_t> got(big.size());
    ASSERT_TRUE(server->readExactly(got.data(), got.size()));
    EXPECT_TRUE(writer.get());
    EXPECT_EQ(got, big);

    // The stream ending before the count is reached is a failure.
    uint8_t two[2] = {1, 2};
    // Only one of the two bytes is sent before the close, so the read below meets the end of the
    // stream at 1 of 2.
    ASSERT_TRUE(client->writeAll(two, 1));
    client->close();
    EXPECT_FALSE(server->readExactly(two, 2));
}

TEST_F(SocketTest, TcpListenerOnPickedPort) {
    // Port 0 lets the system pick a free port; port() must then report the picked number, which
    // the client needs to connect.
    auto listener = Listener::bindTcp("127.0.0.1", 0);
    ASSERT_TRUE(listener);
    ASSERT_NE(listener->port(), 0);
    auto address = SocketAddress::parseUsbmuxdFormat("127.0.0.1:" + std::to_string(listener->port()));
    ASSERT_TRUE(address);
    auto client = Socket::connect(*address);
    ASSERT_TRUE(client);
    auto server = listener->accept(2000ms);
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->writeAll("hi", 2));
    char buf[2];
    ASSERT_TRUE(client->readExactly(buf, 2));
    EXPECT_EQ(std::string(buf, 2), "hi");
}

TEST_F(SocketTest, ConnectToMissingPathFails) {
    EXPECT_FALSE(Socket::connect(SocketAddress::unixSocket(path("none.sock"))));
    // 200 characters do not fit in sun_path, which holds 108 bytes on Linux. The address must be
    // refused, not cut to a shorter path.
    EXPECT_FALSE(Socket::connect(SocketAddress::unixSocket(std::string(200, 'x'))));
}

TEST_F(SocketTest, ReceiveTimeoutEndsAWaitingRead) {
    auto pair = Socket::pair();
    ASSERT_TRUE(pair);
    ASSERT_TRUE(pair->first.setReceiveTimeout(50ms));
    uint8_t b;
    auto start = std::chrono::steady_clock::now();
    IoResult r = pair->first.readSome(&b, 1);
    EXPECT_EQ(r.status, IoResult::Status::timedOut);
    // The bound is 10 ms below the time-out, so a slightly early wake-up does not fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
    EXPECT_FALSE(pair->first.readExactly(&b, 1));
}

TEST_F(SocketTest, ShutdownFromAnotherThreadWakesABlockedReader) {
    auto pair = Socket::pair();
    ASSERT_TRUE(pair);
    // Read before the other thread starts, so this thread does not touch the Socket object while
    // the reader is using it.
    int fd = pair->first.fd();
    auto reader = std::async(std::launch::async, [&] {
        uint8_t b;
        return pair->first.readSome(&b, 1).status;
    });
    // If the reader thread starts late, the outcome is the same: a read on a socket that is
    // already shut down ends at once.
    EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout);
    // Shutting down ends the read but keeps the descriptor open, so its number cannot be given to
    // another file while the reader still uses it.
    Socket::shutdownBoth(fd);
    ASSERT_EQ(reader.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(reader.get(), IoResult::Status::closed);
}

TEST_F(SocketTest, WritingToAClosedPeerFailsWithoutSignal) {
    auto pair = Socket::pair();
    ASSERT_TRUE(pair);
    pair->second.close();
    std::vector<uint8_t> data(4096, 1);
    EXPECT_FALSE(pair->first.writeAll(data.data(), data.size())); // SIGPIPE would end the test program
}

// Pieces written as one stream: in order, each byte once, across the partial sends that a
// payload larger than the socket's buffer forces (an empty piece among them), and as one
// arrival while the socket has room.
TEST_F(SocketTest, PiecesGoOutAsOneStreamInOrder) {
    auto pair = Socket::pair();
    ASSERT_TRUE(pair);
    const std::vector<uint8_t> head = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    std::vector<uint8_t> payload(3 << 20);
    // The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, but byte 256
    // is 1793 modulo 256, which is 1. Data sent from a wrong offset therefore does not pass for
    // the right data.
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = uint8_t(i * 7 + i / 251);
    const std::vector<uint8_t> tail = {0xEE};
    std::vector<uint8_t> expected;
    for (const std::vector<uint8_t>* piece :
         std::initializer_list<const std::vector<uint8_t>*>{&head, &payload, &tail})
        expected.insert(expected.end(), piece->begin(), piece->end());

    auto reader = std::async(std::launch::async, [&] {
        std::vector<uint8_t> got(expected.size());
        // A failed read gives an empty vector, which cannot equal expected, so the one comparison
        // below covers both failure and wrong bytes.
        return pair->second.readExactly(got.data(), got.size()) ? got : std::vector<uint8_t>{};
    });
    const std::span<const uint8_t> pieces[] = {head, {}, payload, tail};
    ASSERT_TRUE(pair->first.writeAll(pieces));
    ASSERT_EQ(reader.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(reader.get() == expected);

    // A small frame while the socket has room: one read takes header and payload.
    const std::span<const uint8_t> small[] = {std::span(head).first(4), std::span(tail)};
    ASSERT_TRUE(pair->first.writeAll(small));
    uint8_t got[16] = {};
    const IoResult r = pair->second.readSome(got, sizeof got);
    ASSERT_EQ(r.status, IoResult::Status::ok);
    // Four bytes of head and one of tail: index 3 holds the last head byte, 4, and index 4 holds
    // the tail.
    EXPECT_EQ(r.bytes, 5u);
    EXPECT_EQ(got[3], 4);
    EXPECT_EQ(got[4], 0xEE);

    pair->second.close();
    EXPECT_FALSE(pair->first.writeAll(pieces)); // a closed peer: false, and no SIGPIPE
}

TEST_F(SocketTest, WriteWithDeadlineGivesUpWhenThePeerStopsReading) {
    auto pair = Socket::pair();
    ASSERT_TRUE(pair);
    // 64 MiB is far more than the socket takes in without a reader, so the write must stall
    // partway.
    std::vector<uint8_t> data(64 << 20, 1);
    auto start = std::chrono::steady_clock::now();
    const IoResult r = pair->first.writeAll(data.data(), data.size(), start + 100ms);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, IoResult::Status::timedOut);
    EXPECT_EQ(r.error, ETIMEDOUT);
    EXPECT_GT(r.bytes, 0u); // what fitted in the socket's buffer went out
    EXPECT_LT(r.bytes, data.size());
    EXPECT_GE(took, 90ms);
    EXPECT_LT(took, 30s); // gave up rather than waiting for a reader
}

TEST_F(SocketTest, WriteWithDeadlineWaitsAsLongAsItsClockSaysThereIsTime) {
    auto pair = Socket::pair();
    ASSERT_TRUE(pair);
    std::vector<uint8_t> data(64 << 20, 1);
    // A clock that reads one nanosecond before the deadline three times (the writer waits for
    // room meanwhile), then the deadline.
    const Socket::TimePoint deadline = Socket::TimePoint{} + 1h;
    int reads = 0;
    // Reads one to three return a time before the deadline, and the fourth returns the deadline
    // itself, which already counts as out of time. The outcome rests on this clock, not on how
    // long the test really runs.
    const auto now = [&] { return ++reads <= 3 ? deadline - 1ns : deadline; };
    const IoResult r = pair->first.writeAll(data.data(), data.size(), deadline, now);
    EXPECT_EQ(r.status, IoResult::Status::timedOut);
    EXPECT_EQ(r.error, ETIMEDOUT);
    EXPECT_GT(r.bytes, 0u);
    EXPECT_LT(r.bytes, data.size());

    // Room again: everything is written while the clock stays before the deadline.
    std::thread reader([&] {
        std::vector<uint8_t> sink(1 << 20);
        size_t got = 0;
        // Counts what the first write left in the socket as well as the second write, so the total
        // reaches data.size() and the loop ends.
        while (got < data.size()) {
            auto n = pair->second.readSome(sink.data(), sink.size());
            if (n.status != IoResult::Status::ok) break;
            got += n.bytes;
        }
    });
    // Sends only as many bytes as are still owed. Starting again at data.data() is fine because
    // every byte has the same value.
    const IoResult rest =
        pair->first.writeAll(data.data(), data.size() - r.bytes, deadline, [&] { return deadline - 1ns; });
    // Must come before the test ends: destroying a std::thread that is still joinable terminates
    // the program, and the lambda uses locals by reference.
    reader.join();
    EXPECT_TRUE(rest.ok());
    EXPECT_EQ(rest.bytes, data.size() - r.bytes);
}

TEST_F(SocketTest, WriteWithDeadlineSaysWhyItStopped) {
    using namespace std::chrono;
    std::vector<uint8_t> data(256 << 10, 1);
    {
        auto pair = Socket::pair();
        ASSERT_TRUE(pair);
        auto reader = std::async(std::launch::async, [&] {
            std::vector<uint8_t> in(data.size());
            return pair->second.readExactly(in.data(), in.size());
        });
        const IoResult r = pair->first.writeAll(data.data(), data.size(), steady_clock::now() + 60s);
        EXPECT_TRUE(r.ok());
        EXPECT_EQ(r.bytes, data.size());
        EXPECT_TRUE(reader.get());
    }
    {
        auto pair = Socket::pair();
        ASSERT_TRUE(pair);
        pair->second.close();
        // The failure must be reported as the closed peer it is, not as a time-out after 60
        // seconds.
        const IoResult r = pair->first.writeAll(data.data(), data.size(), steady_clock::now() + 60s);
        EXPECT_EQ(r.status, IoResult::Status::error);
        EXPECT_EQ(r.error, EPIPE); // and no SIGPIPE
        EXPECT_EQ(r.bytes, 0u);
    }
}

TEST_F(SocketTest, AcceptTimesOutAndShutdownWakesIt) {
    auto listener = Listener::bindUnix(path("a.sock"));
    ASSERT_TRUE(listener);
    EXPECT_FALSE(listener->accept(30ms));

    // Without an argument accept waits with no time limit, so only the shutdown below can end it.
    auto waiting = std::async(std::launch::async, [&] { return listener->accept().has_value(); });
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    listener->shutdown();
    ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    EXPECT_FALSE(listener->accept(1000ms)); // at once, not after the time-out
}

TEST_F(SocketTest, UnixListenerReplacesStaleFileRefusesLiveOneAndCleansUp) {
    const std::string p = path("l.sock");
    {
        auto first = Listener::bindUnix(p);
        ASSERT_TRUE(first);
        EXPECT_FALSE(Listener::bindUnix(p)) << "a live listener must not be taken over";
        // The duty to remove the file moves along with the listener. reset destroys the emptied
        // one, and the file goes when moved leaves the block.
        Listener moved = std::move(*first);
        first.reset(); // the moved-from listener must leave the file alone
        EXPECT_TRUE(fs::exists(p));
    }
    EXPECT_FALSE(fs::exists(p)) << "the owner removes its socket file";

    // A regular file at the path is never removed.
    { std::ofstream(p) << "x"; }
    EXPECT_FALSE(Listener::bindUnix(p));
    EXPECT_TRUE(fs::exists(p));
    fs::remove(p);

    // A stale socket file (bound, owner gone without unlinking) is replaced.
    {
        // The descriptor is closed at the end of the block, but the name that bind created stays
        // on disk: closing a Unix socket does not unlink it.
        io::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, p.c_str());
        ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    ASSERT_TRUE(fs::exists(p));
    auto fresh = Listener::bindUnix(p);
    ASSERT_TRUE(fresh);
    // Connecting proves that the path now leads to the new listener and not to the dead socket.
    EXPECT_TRUE(Socket::connect(SocketAddress::unixSocket(p)));
}

} // namespace
} // namespace qv::net
