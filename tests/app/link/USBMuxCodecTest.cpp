/*
 * Checks USBMuxCodec from both ends of the socket: the bytes and dictionaries it sends, and what
 * it makes of good, malformed, cut-short and missing replies. The fixture's tests queue a script
 * on a fake daemon, call openTunnel() or listMuxDevices(), which reach that daemon through the
 * scoped address, then compare the outcome and the recorded request. Record and framing tests need
 * no fake daemon: they call the parser directly, use socket pairs, or run a small TCP listener.
 * Time-outs follow the innermost time-scale scope, so each case chooses between a short wait and
 * the product's full one.
 */
#include "app/link/USBMuxCodec.h"

#include "platform/plist/PlistXml.h"
#include "platform/sys/Timing.h"
#include "tests/support/FakeMuxPeer.h"
#include "tests/support/EnvScope.h"
#include "tools/quorvi-sim/SimUsbmuxdWire.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <set>
#include <thread>

namespace qv::link {

// GoogleTest finds this by argument-dependent lookup, so it has to sit in the device type's
// namespace and not in the unnamed one below. With it a failed comparison prints {3, SER-3} rather
// than raw bytes.
inline void PrintTo(const USBMuxDevice& d, std::ostream* os) {
    *os << "{" << d.deviceID << ", " << d.serial << "}";
}

namespace {

using namespace std::chrono_literals;
using test::FakeMuxConnection;
using test::FakeMuxPeer;
using Wire = sim::SimUsbmuxdWire;

// The length is written as given and counts the 16 header bytes themselves, so an empty message
// has length 16. Nothing checks it against the body, which lets the cases below announce lengths
// that are false.
std::vector<uint8_t> header(uint32_t length) {
    return Wire::header(length, 1, 8, 0);
}

// A reply whose body is the dictionary's XML padded with NUL bytes to `bodySize`.
std::vector<uint8_t> paddedReply(const plist::Dictionary& dict, size_t bodySize) {
    std::string xml = *plist::PlistXml::write(plist::PlistValue(dict));
    // Sets the body to exactly bodySize, which must be at least the XML's own size, because a
    // smaller value would cut the document. The NULs after the XML also show that the parser copes
    // with trailing padding.
    xml.resize(bodySize, '\0');
    auto out = header(static_cast<uint32_t>(16 + xml.size()));
    out.insert(out.end(), xml.begin(), xml.end());
    return out;
}

std::vector<uint8_t> bytesOf(const std::string& text) {
    return {text.begin(), text.end()};
}

// Takes the first vector by value and extends that copy, so a caller's header can be reused.
std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class USBMuxCodecTest : public ::testing::Test {
protected:
    // A fatal failure here skips the test body, so no test talks to an address on which nobody
    // listens.
    void SetUp() override { ASSERT_TRUE(peer_.listening()); }
    void TearDown() override { peer_.stop(); }

    // A script that reads the request and then sends `reply`, then waits for the client to
    // close (so that a success's socket stays usable).
    static FakeMuxPeer::Script answer(std::vector<uint8_t> reply) {
        // The reply is captured by value because the script runs after answer() has returned.
        return [reply](FakeMuxConnection& c) {
            if (!c.readRequest()) return;
            c.send(reply);
            c.waitForClose();
        };
    }

    test::TimeScaleScope timeScale_{0.05}; // time-outs of 3 s take 150 ms
    FakeMuxPeer peer_;
    // Initialised from peer_, so it must stay declared after it. It also goes first on
    // destruction, while the peer still exists.
    test::MuxAddressScope address_{peer_.address()};
};

// ---- Connect ---------------------------------------------------------------------------

struct ConnectCase {
    const char* what;
    std::function<void(FakeMuxConnection&)> script;
    const char* failure; // nullptr: success
    // Set where the peer keeps the connection open without completing its reply, so that only the
    // time-out can end the call. Such cases run with the shortened scale.
    bool waitsForTheTimeOut = false;
};

TEST_F(USBMuxCodecTest, ConnectRepliesAndTheirOutcomes) {
    auto send = [](std::vector<uint8_t> bytes) {
        return [bytes](FakeMuxConnection& c) {
            if (!c.readRequest()) return;
            c.send(bytes);
            c.waitForClose();
        };
    };
    // Takes a property-list value rather than an int, so that the same reply can carry an integer,
    // a string or a real.
    auto number = [](plist::PlistValue n) {
        return Wire::encode({{"MessageType", "Result"}, {"Number", n}});
    };
    const std::string notPlist = "this is not a property list";
    // A valid property list whose root is not a dictionary, which separates this case from text
    // that does not parse at all.
    const std::string arrayXml =
        *plist::PlistXml::write(plist::PlistValue(plist::Array{plist::PlistValue(0)}));

    // Lengths are tested on both sides of each limit: 15 is one short of a bare header, and 65552
    // (16 + 65536) is the largest accepted, with 65553 refused. The refused ones send a header
    // alone, so the refusal must come from the length and not from a missing body. 4294967295
    // would show as -1 if the length were handled as signed. A reply of acceptable length that
    // yields no usable Number reports -1, while the real 0.0 counts as 0.
    const ConnectCase cases[] = {
        {"Number 0", send(number(0)), nullptr},
        {"Number 3", send(number(3)), "Connect refused (Number=3)"},
        {"Number 2", send(number(2)), "Connect refused (Number=2)"},
        {"header length 16, no body", send(header(16)), "Connect refused (Number=-1)"},
        {"header length 15", send(header(15)), "bad Connect reply length 15"},
        {"header length 0", send(header(0)), "bad Connect reply length 0"},
        {"header length 65553", send(header(65553)), "bad Connect reply length 65553"},
        {"header length 4294967295", send(header(0xffffffffu)), "bad Connect reply length 4294967295"},
        {"length 65552 accepted", send(paddedReply({{"Number", 0}}, 65536)), nullptr},
        {"body not a property list", send(concat(header(16 + notPlist.size()), bytesOf(notPlist))),
         "Connect refused (Number=-1)"},
        {"root is an array", send(concat(header(16 + arrayXml.size()), bytesOf(arrayXml))),
         "Connect refused (Number=-1)"},
        {"Number is a string", send(number("0")), "Connect refused (Number=-1)"},
        {"Number missing", send(Wire::encode({{"MessageType", "Result"}})), "Connect refused (Number=-1)"},
        {"Number is a real", send(number(0.0)), nullptr},
        {"closed without reply", [](FakeMuxConnection& c) { c.readRequest(); }, "no Connect reply header"},
        {"half a header", send(std::vector<uint8_t>(8, 0x20)), "no Connect reply header", true},
        {"body cut short", send(concat(header(16 + 100), bytesOf("<?xml"))), "short Connect reply body", true},
        {"no reply within the time-out",
         [](FakeMuxConnection& c) {
             c.readRequest();
             c.waitForClose();
         },
         "no Connect reply header", true},
        {"reply one byte at a time",
         [](FakeMuxConnection& c) {
             if (!c.readRequest()) return;
             // One byte per piece forces the client to assemble both header and body from many
             // partial reads.
             c.sendInPieces(Wire::encode(Wire::result(0)), 1, 0ms);
             c.waitForClose();
         },
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The product's 1 s time-out, unless it is what the case is about: how fast this
        // machine moves a reply must not decide its fate.
        test::TimeScaleScope timeOut(c.waitsForTheTimeOut ? 0.05 : 1);
        // The script has to be queued before the call, since openTunnel() blocks this thread until
        // the peer answers, closes or the time-out passes.
        peer_.enqueue(c.script);
        auto result = USBMuxCodec::openTunnel(7, 2347, 1);
        if (c.failure) {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), c.failure);
        } else {
            ASSERT_TRUE(result.ok()) << result.error();
            EXPECT_TRUE(result->valid());
        }
    }
}

TEST_F(USBMuxCodecTest, ConnectRequestCarriesSwappedPortAndIdentification) {
    // The port travels with its two bytes swapped: 2347 is 0x092B and goes out as 0x2B09, 11017;
    // 62078 is 0xF27E and goes out as 0x7EF2, 32498. The second port has its high bit set, so it
    // would turn negative in a signed 16-bit value.
    for (auto [port, wirePort] : {std::pair<uint16_t, int64_t>{2347, 11017}, {62078, 32498}}) {
        peer_.enqueue(answer(Wire::encode(Wire::result(0))));
        auto result = USBMuxCodec::openTunnel(42, port, 3);
        ASSERT_TRUE(result.ok()) << result.error();
        auto requests = peer_.requests();
        ASSERT_FALSE(requests.empty());
        // The peer keeps earlier requests, so the last one belongs to this pass of the loop.
        const auto& m = requests.back();
        EXPECT_EQ(m.length, 16 + m.payload.size());
        EXPECT_EQ(m.version, 1u);
        EXPECT_EQ(m.type, 8u);
        auto dict = m.dictionary();
        ASSERT_TRUE(dict);
        // The whole dictionary is compared, so an additional key fails too. Unlike the ListDevices
        // and Listen requests, Connect carries no kLibUSBMuxVersion.
        const plist::Dictionary expected{
            {"MessageType", "Connect"},
            {"BundleID", "com.quorvi.mac"},
            {"ClientVersionString", "usbmux-1.0.0"},
            {"ProgName", "QuorviMac"},
            {"DeviceID", 42},
            {"PortNumber", plist::PlistValue(wirePort)},
        };
        EXPECT_EQ(*dict, expected);
    }
}

// The codec must read exactly the length the reply announces. If it read ahead, the phone's first
// bytes would be lost to the caller, who gets only the bare socket.
TEST_F(USBMuxCodecTest, ConnectedSocketIsARawStreamToThePhone) {
    peer_.enqueue([](FakeMuxConnection& c) {
        if (!c.readRequest()) return;
        // The reply and the phone's first bytes arrive together.
        c.send(concat(Wire::encode(Wire::result(0)), bytesOf("PHONE")));
        c.waitForClose();
    });
    auto result = USBMuxCodec::openTunnel(1, 2347, 3);
    ASSERT_TRUE(result.ok()) << result.error();
    net::Socket socket = std::move(result).value();
    char got[5];
    ASSERT_TRUE(socket.readExactly(got, 5));
    EXPECT_EQ(std::string(got, 5), "PHONE");
}

TEST_F(USBMuxCodecTest, ConnectWithoutDaemonFails) {
    // address_ still names the socket after this, and the expected "No such file or directory"
    // means its file is gone, not that a connection was refused. TearDown stops the peer a second
    // time.
    peer_.stop();
    auto result = USBMuxCodec::openTunnel(1, 2347, 3);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "cannot open usbmuxd socket (cannot connect to " + peer_.address() +
                                  ": No such file or directory)");
}

// ---- ListDevices -----------------------------------------------------------------------

plist::Dictionary record(plist::Dictionary top, plist::Dictionary properties) {
    // Replaces any Properties already in `top`; the records that need a malformed or absent one
    // are written out by hand below.
    top["Properties"] = plist::PlistValue(std::move(properties));
    return top;
}

TEST_F(USBMuxCodecTest, ListDevicesKeepsUsbRecordsInOrder) {
    // Five records, three kept: 4 is a network attachment and the last has no id, and both are
    // dropped without failing the list. 7 has no serial and is named DEVICE-7, while 9 takes its
    // id and its UDID from Properties.
    plist::Array list{
        record({{"DeviceID", 3}, {"MessageType", "Attached"}},
               {{"ConnectionType", "USB"}, {"SerialNumber", "SER-3"}, {"DeviceID", 3}}),
        record({{"DeviceID", 4}}, {{"ConnectionType", "Network"}, {"SerialNumber", "NET-4"}}),
        record({{"DeviceID", 7}}, {}),
        record({}, {{"DeviceID", 9}, {"UDID", "UDID-9"}}),
        record({{"MessageType", "Attached"}}, {{"SerialNumber", "no id"}}),
    };
    peer_.enqueue(answer(Wire::encode({{"DeviceList", plist::PlistValue(list)}})));
    auto devices = USBMuxCodec::listMuxDevices();
    ASSERT_TRUE(devices);
    const std::vector<USBMuxDevice> expected{{3, "SER-3"}, {7, "DEVICE-7"}, {9, "UDID-9"}};
    EXPECT_EQ(*devices, expected);

    auto requests = peer_.requests();
    ASSERT_EQ(requests.size(), 1u);
    const plist::Dictionary request{
        {"MessageType", "ListDevices"},
        {"BundleID", "com.quorvi.mac"},
        {"ClientVersionString", "usbmux-1.0.0"},
        {"ProgName", "QuorviMac"},
        {"kLibUSBMuxVersion", 3},
    };
    EXPECT_EQ(requests[0].dictionary(), request);
}

TEST_F(USBMuxCodecTest, ListDevicesFailuresGiveNoList) {
    // The replies' fate must not hang on how fast this machine moves 4 MiB through a socket:
    // the product's read time-out here, the shortened one only where it is what is tested.
    test::TimeScaleScope productTimeOuts(1);
    // An empty DeviceList is a successful answer with no devices, distinct from having no list at
    // all.
    const plist::Dictionary empty{{"DeviceList", plist::PlistValue(plist::Array{})}};
    const std::string notPlist = "garbage";
    struct Case {
        const char* what;
        FakeMuxPeer::Script script;
        bool listed;
    };
    // The longest accepted reply is 4194320, the header's 16 bytes plus a body of 4194304; one
    // more is refused. An entry that is not a dictionary fails the whole list, whereas a
    // dictionary that is no usable device is merely skipped, as the test above shows.
    const Case cases[] = {
        {"empty list", answer(Wire::encode(empty)), true},
        {"length 16 (empty body)", answer(header(16)), false},
        {"length 4194321", answer(header(4194321)), false},
        {"length 4194320 accepted", answer(paddedReply(empty, 4194304)), true},
        {"body not a property list", answer(concat(header(16 + notPlist.size()), bytesOf(notPlist))), false},
        {"DeviceList missing", answer(Wire::encode({{"Other", 1}})), false},
        {"DeviceList not an array", answer(Wire::encode({{"DeviceList", "x"}})), false},
        {"an entry not a dictionary",
         answer(Wire::encode({{"DeviceList", plist::PlistValue(plist::Array{plist::PlistValue(5)})}})), false},
        {"closed without reply", [](FakeMuxConnection& c) { c.readRequest(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        peer_.enqueue(c.script);
        auto devices = USBMuxCodec::listMuxDevices();
        EXPECT_EQ(devices.has_value(), c.listed);
    }
    // With the peer stopped the connection itself fails, which must also give no list.
    peer_.stop();
    EXPECT_FALSE(USBMuxCodec::listMuxDevices());
}

// Keeps the fixture's shortened scale, because here the time-out is the subject. Both scripts hold
// the connection open, so a close cannot end the read early.
TEST_F(USBMuxCodecTest, ListDevicesWithoutAWholeReplyWithinTheTimeOutGivesNoList) {
    const std::pair<const char*, FakeMuxPeer::Script> cases[] = {
        {"no reply", [](FakeMuxConnection& c) {
             c.readRequest();
             c.waitForClose();
         }},
        {"body cut short", answer(concat(header(16 + 100), bytesOf("<?xml")))},
    };
    for (const auto& [what, script] : cases) {
        SCOPED_TRACE(what);
        peer_.enqueue(script);
        EXPECT_FALSE(USBMuxCodec::listMuxDevices());
    }
}

// ---- device records ------------------------------------------------------------------

TEST(USBMuxCodecRecordTest, ParseDeviceRecord) {
    struct Case {
        const char* what;
        plist::Dictionary record;
        std::optional<USBMuxDevice> expected;
    };
    // The top-level id decides whenever it is present: the text "3" is refused even though
    // Properties holds a good 3. Ids must be whole and fit 32 unsigned bits, so 4294967295 and 7.0
    // pass, while -1, 7.5 and 2^40 are refused; cutting 2^40 to 32 bits would have given 0. The
    // serial is SerialNumber if it is text, then UDID, then DEVICE- and the id.
    const Case cases[] = {
        {"serial number", record({{"DeviceID", 1}}, {{"ConnectionType", "USB"}, {"SerialNumber", "S1"}}),
         USBMuxDevice{1, "S1"}},
        {"id only inside Properties", record({}, {{"DeviceID", 2}, {"SerialNumber", "S2"}}),
         USBMuxDevice{2, "S2"}},
        {"top-level id wins", record({{"DeviceID", 3}}, {{"DeviceID", 99}}), USBMuxDevice{3, "DEVICE-3"}},
        {"top-level id not a number", record({{"DeviceID", "3"}}, {{"DeviceID", 3}}), std::nullopt},
        {"no id", record({}, {{"SerialNumber", "S"}}), std::nullopt},
        {"network attachment", record({{"DeviceID", 4}}, {{"ConnectionType", "Network"}}), std::nullopt},
        {"no connection type", record({{"DeviceID", 5}}, {{"SerialNumber", "S5"}}), USBMuxDevice{5, "S5"}},
        {"connection type not a string", record({{"DeviceID", 6}}, {{"ConnectionType", 1}}),
         USBMuxDevice{6, "DEVICE-6"}},
        {"no serial fields", record({{"DeviceID", 7}}, {}), USBMuxDevice{7, "DEVICE-7"}},
        {"UDID when serial is not text", record({{"DeviceID", 8}}, {{"SerialNumber", 5}, {"UDID", "U8"}}),
         USBMuxDevice{8, "U8"}},
        {"Properties not a dictionary", {{"DeviceID", 9}, {"Properties", "x"}}, USBMuxDevice{9, "DEVICE-9"}},
        {"no Properties", {{"DeviceID", 10}}, USBMuxDevice{10, "DEVICE-10"}},
        {"id read as unsigned 32-bit",
         {{"DeviceID", plist::PlistValue(int64_t(4294967295))}},
         USBMuxDevice{4294967295u, "DEVICE-4294967295"}},
        {"id beyond 32 bits", {{"DeviceID", plist::PlistValue(int64_t(1) << 40)}}, std::nullopt},
        {"negative id", {{"DeviceID", plist::PlistValue(int64_t(-1))}}, std::nullopt},
        {"fractional id", {{"DeviceID", plist::PlistValue(7.5)}}, std::nullopt},
        {"whole real id", {{"DeviceID", plist::PlistValue(7.0)}}, USBMuxDevice{7, "DEVICE-7"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto parsed = USBMuxCodec::parseDeviceRecord(c.record);
        // Turns a refusal into nullopt so that one comparison covers both accepted and refused
        // records.
        EXPECT_EQ(parsed.ok() ? std::optional<USBMuxDevice>(*parsed) : std::nullopt, c.expected)
            << parsed.error();
    }
}

// ---- framing ---------------------------------------------------------------------------

TEST(USBMuxCodecFramingTest, TagsAreUniqueAcrossThreads) {
    const int32_t first = USBMuxCodec::nextTag();
    EXPECT_EQ(USBMuxCodec::nextTag(), first + 1);

    constexpr int kThreads = 4, kEach = 50;
    std::vector<std::thread> threads;
    std::vector<net::Socket> senders;
    std::vector<net::Socket> receivers;
    for (int i = 0; i < kThreads; ++i) {
        auto p = net::Socket::pair();
        // Checked before any thread starts, because leaving the test with a joinable std::thread
        // would terminate the process.
        ASSERT_TRUE(p);
        senders.push_back(std::move(p->first));
        receivers.push_back(std::move(p->second));
    }
    std::vector<std::thread> readers;
    std::vector<std::vector<uint32_t>> tags(kThreads);
    for (int i = 0; i < kThreads; ++i) {
        // Each reader drains its own socket while the senders run, so a full socket buffer cannot
        // stall them. It appends only to tags[i], in a vector sized beforehand, so no lock is
        // needed.
        readers.emplace_back([&, i] {
            for (int k = 0; k < kEach; ++k) {
                auto m = Wire::read(receivers[i]);
                if (!m) return;
                tags[i].push_back(m->tag);
            }
        });
        threads.emplace_back([&, i] {
            for (int k = 0; k < kEach; ++k)
                USBMuxCodec::sendMuxMessage(senders[i], USBMuxCodec::listenRequest());
        });
    }
    for (auto& t : threads)
        t.join();
    for (auto& t : readers)
        t.join();
    // Both groups are joined by now, so the lists can be read freely. A tag handed out twice would
    // leave the set smaller than 4 * 50 = 200.
    std::set<uint32_t> all;
    for (const auto& list : tags) {
        EXPECT_EQ(list.size(), size_t(kEach));
        all.insert(list.begin(), list.end());
    }
    EXPECT_EQ(all.size(), size_t(kThreads * kEach));
    // first and first + 1 were taken at the start, so even the smallest tag sent must lie beyond
    // them.
    EXPECT_GT(*all.begin(), uint32_t(first + 1));
}

TEST(USBMuxCodecFramingTest, OnlyAVersion1PropertyListHeaderIsAccepted) {
    struct Case {
        uint32_t version, type;
        const char* error; // empty: accepted
    };
    const Case cases[] = {
        {1, 8, ""},
        {0, 8, "header version 0, message type 8 (expected 1, 8)"},
        {1, 3, "header version 1, message type 3 (expected 1, 8)"},
        {2, 0, "header version 2, message type 0 (expected 1, 8)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + "/" + std::to_string(c.type));
        const auto checked = USBMuxCodec::checkHeader({16, c.version, c.type, 1});
        EXPECT_EQ(checked.ok(), std::string(c.error).empty());
        // An accepted header is expected to give an empty error text, so the same comparison
        // serves every case.
        EXPECT_EQ(checked.error(), c.error);
    }
}

TEST(USBMuxCodecFramingTest, ListenRequestAndDaemonAddress) {
    auto pair = net::Socket::pair();
    ASSERT_TRUE(pair);
    // Written and read on one thread: the small message waits in the socket's buffer until the
    // read below.
    ASSERT_TRUE(USBMuxCodec::sendMuxMessage(pair->first, USBMuxCodec::listenRequest()));
    auto m = Wire::read(pair->second);
    ASSERT_TRUE(m);
    const plist::Dictionary expected{
        {"MessageType", "Listen"}, {"BundleID", "com.quorvi.mac"}, {"ClientVersionString", "usbmux-1.0.0"},
        {"ProgName", "QuorviMac"}, {"kLibUSBMuxVersion", 3},
    };
    EXPECT_EQ(m->dictionary(), expected);

    {
        test::MuxAddressScope scope("127.0.0.1:27015");
        auto a = USBMuxCodec::daemonAddress();
        EXPECT_EQ(a.kind, net::SocketAddress::Kind::tcp);
        EXPECT_EQ(a.port, 27015);
    }
    // An empty UNIX path and text that is no address both give the default socket instead of an
    // error.
    for (const char* fallsBack : {"UNIX:", "nonsense"}) {
        test::MuxAddressScope scope(fallsBack);
        EXPECT_EQ(USBMuxCodec::daemonAddress().describe(), "UNIX:/var/run/usbmuxd");
    }
}

TEST(USBMuxCodecFramingTest, DaemonOverTcp) {
    // Port 0 lets the system pick a free port, which the scope below then reads back from the
    // listener.
    auto listener = net::Listener::bindTcp("127.0.0.1", 0);
    ASSERT_TRUE(listener);
    test::MuxAddressScope scope("127.0.0.1:" + std::to_string(listener->port()));
    std::thread daemon([&] {
        // The bounded wait lets the thread finish, and the join below return, even if the client
        // never connects.
        auto c = listener->accept(5000ms);
        if (!c) return;
        if (!Wire::read(*c)) return;
        auto reply = Wire::encode(Wire::result(0));
        c->writeAll(reply.data(), reply.size());
        uint8_t b;
        // Keeps the connection open until the client closes its end.
        c->readSome(&b, 1);
    });
    auto result = USBMuxCodec::openTunnel(1, 2347, 3);
    // Not an ASSERT: returning here would destroy the daemon thread unjoined.
    EXPECT_TRUE(result.ok()) << result.error();
    // Overwriting the result drops the tunnel's socket, which ends the daemon's last read. Joining
    // before this would leave the two waiting on each other.
    result = TunnelOpenResult::failure("done");
    daemon.join();
}

} // namespace
} // namespace qv::link
