/*
 * Checks that a phone's name is read from its lockdown service, and that an unusable answer gives
 * std::nullopt. The first group calls lookupDeviceName with a device ID, so the request travels
 * through a simulated usbmuxd to a simulated lockdown service, whose faults and request counter
 * the tests use. The second group calls requestDeviceName on one end of a socket pair while a
 * thread plays the phone on the other, which allows replies that are malformed byte by byte. The
 * helpers build those replies: a 4-byte big-endian length followed by an XML property list.
 */
#include "app/link/DeviceNameLookup.h"

#include "platform/io/ByteOrder.h"
#include "platform/net/Socket.h"
#include "platform/plist/PlistXml.h"
#include "platform/sys/Timing.h"
#include "tools/quorvi-sim/SimConsole.h"
#include "tools/quorvi-sim/SimLockdown.h"
#include "tools/quorvi-sim/SimLockdownCommands.h"
#include "tools/quorvi-sim/SimUsbmuxd.h"
#include "tests/support/EnvScope.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qv::link {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Fault = sim::SimLockdown::Fault;

// The announced length is independent of the body, so a case can make the two disagree: framed("",
// 0xFFFFFFFF) is just four 0xFF bytes with nothing behind them.
std::vector<uint8_t> framed(const std::string& body, uint32_t announced) {
    std::vector<uint8_t> out(4 + body.size());
    io::ByteOrder::storeBigEndian(out.data(), announced);
    std::copy(body.begin(), body.end(), out.begin() + 4);
    return out;
}

// Padding goes after the document as spaces, so the text reaches an exact size without changing
// the value it holds. A text already longer than padTo is left as it is.
std::string plistText(const plist::PlistValue& value, size_t padTo = 0) {
    std::string text = plist::PlistXml::write(value).value_or(std::string());
    if (text.size() < padTo) text.append(padTo - text.size(), ' ');
    return text;
}

// The announced length counts the padding too, so these frames are honest and the outcome depends
// on the content or on the size limit.
std::vector<uint8_t> reply(const plist::PlistValue& value, size_t padTo = 0) {
    const std::string text = plistText(value, padTo);
    return framed(text, static_cast<uint32_t>(text.size()));
}

// Takes any property-list value rather than a string, so that the table can also send a name of
// the wrong type, such as the number 42.
plist::Dictionary nameReply(const plist::PlistValue& value) {
    return plist::Dictionary{{"Request", "GetValue"}, {"Key", "DeviceName"}, {"Value", value}};
}

// ---- against the simulated daemon and lockdown service -------------------------------------

class DeviceNameLookupTest : public ::testing::Test {
protected:
    // The order matters: the socket address is asked for once the daemon has started on it, and
    // the lockdown service is registered before a phone is attached and looked up.
    void SetUp() override {
        ASSERT_TRUE(temp_.ok());
        auto started = daemon_.start((temp_ / "usbmuxd.sock").string());
        ASSERT_TRUE(started) << started.error();
        address_.emplace(daemon_.socketAddress());
        lockdown_.registerWith(daemon_);
        phone_ = daemon_.attach("Desk iPhone");
    }
    void TearDown() override { daemon_.stop(); }

    qv::test::TimeScaleScope timeScale_{0}; // a test may shorten the time-outs; undone afterwards
    // Members are destroyed in reverse order of declaration, so the directory holding the socket
    // outlives the daemon that listens in it.
    qv::test::TempDir temp_{"qv-name"};
    // Optional because it can be built only once SetUp has a started daemon to take the address
    // from.
    std::optional<qv::test::MuxAddressScope> address_;
    sim::SimLockdown lockdown_; // outlives the daemon's service threads
    sim::SimUsbmuxd daemon_;
    sim::SimUsbmuxd::Phone phone_;
};

TEST_F(DeviceNameLookupTest, ReturnsThePhonesName) {
    EXPECT_EQ(DeviceNameLookup::lookupDeviceName(phone_.deviceID), "Desk iPhone");
    ASSERT_EQ(lockdown_.nameRequests(), 1);
    const auto request = lockdown_.lastRequest();
    ASSERT_TRUE(request);
    // What arrived must equal the dictionary that request() builds, so nothing was lost or added
    // on the way.
    EXPECT_EQ(*request, DeviceNameLookup::request());
    EXPECT_EQ(*plist::find(*request, "Label")->string(), "QuorviMac");
}

TEST_F(DeviceNameLookupTest, EachPhoneGetsItsOwnName) {
    // The dash and the accented letters take several bytes each in UTF-8, so a lookup that mangled
    // the encoding would fail here.
    const auto other = daemon_.attach("Kitchen iPad \u2014 \u00e9t\u00e9");
    EXPECT_EQ(DeviceNameLookup::lookupDeviceName(other.deviceID), "Kitchen iPad \u2014 \u00e9t\u00e9");
    EXPECT_EQ(DeviceNameLookup::lookupDeviceName(phone_.deviceID), "Desk iPhone");
}

TEST_F(DeviceNameLookupTest, FaultyAnswersGiveNoName) {
    for (Fault fault : {Fault::emptyValue, Fault::oversizeLength, Fault::garbage}) {
        lockdown_.setFault(fault);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(DeviceNameLookup::lookupDeviceName(phone_.deviceID), std::nullopt) << int(fault);
        // Each is decided on what arrived: sooner than the 3 s receive time-out could end it.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << int(fault);
    }
    // One request per fault shows that every lookup got as far as the service. Without this, a
    // lookup that failed to connect would also return no name and pass.
    EXPECT_EQ(lockdown_.nameRequests(), 3);
}

// The fault is tied to a phone's name, not to its device ID, which is why it can be set while no
// such phone is attached.
TEST_F(DeviceNameLookupTest, ConsoleSetsAFaultForOnePhoneBeforeItIsAttached) {
    sim::SimConsole console(-1, nullptr);
    sim::SimLockdownCommands::install(console, lockdown_);
    EXPECT_EQ(console.execute("lockdown empty-value \"Quiet Phone\""),
              "lockdown fault for \"Quiet Phone\": empty-value");
    EXPECT_EQ(console.execute("lockdown sulk"), "error: unknown lockdown fault \"sulk\"");

    const auto quiet = daemon_.attach("Quiet Phone");
    EXPECT_EQ(DeviceNameLookup::lookupDeviceName(quiet.deviceID), std::nullopt);
    // The fault must not spill over to the phone attached in SetUp.
    EXPECT_EQ(DeviceNameLookup::lookupDeviceName(phone_.deviceID), "Desk iPhone");

    // Going back to the default shows that the missing name came from the fault and not from the
    // phone.
    console.execute("lockdown default \"Quiet Phone\"");
    EXPECT_EQ(DeviceNameLookup::lookupDeviceName(quiet.deviceID), "Quiet Phone");
}

// Both lookups fail before a request is delivered: one for a device ID that is not attached, one
// for an attached phone with nothing registered on the lockdown port. The zero count at the end
// confirms it.
TEST_F(DeviceNameLookupTest, NoServiceOrUnknownDeviceGivesNoName) {
    EXPECT_EQ(DeviceNameLookup::lookupDeviceName(phone_.deviceID + 100), std::nullopt);
    daemon_.unregisterPortService(DeviceNameLookup::kLockdownPort);
    EXPECT_EQ(DeviceNameLookup::lookupDeviceName(phone_.deviceID), std::nullopt);
    EXPECT_EQ(lockdown_.nameRequests(), 0);
}

TEST_F(DeviceNameLookupTest, NoDaemonGivesNoName) {
    // TearDown stops the daemon again, so stop() has to accept a daemon that is already stopped.
    daemon_.stop();
    EXPECT_EQ(DeviceNameLookup::lookupDeviceName(phone_.deviceID), std::nullopt);
}

TEST_F(DeviceNameLookupTest, SilentServiceGivesNoNameAfterTheReceiveTimeout) {
    // The 3 s receive time-out, shortened tenfold through the timing setting.
    qv::test::TimeScaleScope shortened(0.1);
    lockdown_.setFault(Fault::silence);
    // At a scale of 0.1 the time-out is 300 ms. The lower bound of 250 ms leaves some slack, yet
    // still tells a real wait from an immediate failure.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(DeviceNameLookup::lookupDeviceName(phone_.deviceID), std::nullopt);
    // Not before the time-out (a lookup that never gave up would hang the test).
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    // The request did arrive, so the missing name is due to the silence and not to a failed
    // connection.
    EXPECT_EQ(lockdown_.nameRequests(), 1);
    // The lookup closed its end: the relay and the silent service wind down.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // The relay ends on other threads, so its count is polled. The deadline only ends the loop;
    // the check after it reports a relay that is still open.
    while (daemon_.openRelayCount() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(daemon_.openRelayCount(), 0);
}

// ---- reply formats, against a raw peer -------------------------------------------------------

struct ReplyCase {
    const char* label;
    std::vector<uint8_t> bytes; // written after the request has been read; then the peer closes
    std::optional<std::string> expected;
};

class DeviceNameReplyTest : public ::testing::TestWithParam<ReplyCase> {};

// The client runs on the test's thread and the phone on a second one. The phone reads the whole
// request before it answers, so both directions of the exchange are checked in one pass.
TEST_P(DeviceNameReplyTest, ReadsTheReply) {
    const ReplyCase& c = GetParam();
    auto pair = net::Socket::pair();
    ASSERT_TRUE(pair);
    net::Socket client = std::move(pair->first);
    net::Socket peer = std::move(pair->second);
    // Bounds the wait of a client that expects more bytes than the case delivers, so that a
    // mistake fails the test instead of hanging it.
    ASSERT_TRUE(client.setReceiveTimeout(2s));

    std::optional<plist::Dictionary> seen;
    uint32_t announced = 0;
    size_t bodySize = 0;
    std::thread phone([&] {
        uint8_t header[4];
        if (!peer.readExactly(header, 4)) return;
        announced = io::ByteOrder::loadBigEndian<uint32_t>(header);
        std::vector<uint8_t> body(announced);
        if (!peer.readExactly(body.data(), body.size())) return;
        bodySize = body.size();
        if (auto parsed = plist::PlistXml::parseDictionary(body)) seen = std::move(*parsed);
        peer.writeAll(c.bytes.data(), c.bytes.size());
        // Closing ends the truncated cases at once: with two header bytes sent, the client sees
        // the end of the stream instead of waiting out its time-out.
        peer.close();
    });
    const std::optional<std::string> name = DeviceNameLookup::requestDeviceName(client);
    // The thread writes seen, announced and bodySize without a lock; they may be read only after
    // this join.
    phone.join();

    EXPECT_EQ(name, c.expected) << c.label;
    // bodySize stays 0 if the body could not be read in full, so a request announcing more than it
    // sends fails here.
    EXPECT_EQ(announced, bodySize);
    ASSERT_TRUE(seen) << "request is an XML property-list dictionary";
    EXPECT_EQ(*seen, DeviceNameLookup::request());
}

// The two padded cases sit on either side of the limit: 65,536 bytes are accepted and 65,537
// refused, with the same valid document inside, so length alone decides. The garbage body is
// exactly 16 bytes long, so its frame is complete and it is the parsing that must fail. Cases are
// named by index because the labels contain spaces and commas, which googletest does not allow in
// test names.
INSTANTIATE_TEST_SUITE_P(
    Table, DeviceNameReplyTest,
    ::testing::Values(
        ReplyCase{"name", reply(nameReply("Desk iPhone")), "Desk iPhone"},
        ReplyCase{"other entries ignored",
                  reply(plist::Dictionary{{"Value", "X"}, {"Error", 3}, {"Extra", plist::Array{}}}), "X"},
        ReplyCase{"empty Value", reply(nameReply("")), std::nullopt},
        ReplyCase{"Value missing", reply(plist::Dictionary{{"Request", "GetValue"}}), std::nullopt},
        ReplyCase{"Value not a string", reply(nameReply(42)), std::nullopt},
        ReplyCase{"root not a dictionary", reply(plist::Array{"Desk iPhone"}), std::nullopt},
        ReplyCase{"length 0", framed("", 0), std::nullopt},
        ReplyCase{"largest length accepted", reply(nameReply("Big"), 65536), "Big"},
        ReplyCase{"length 65,537 rejected though the body is good", reply(nameReply("Big"), 65537),
                  std::nullopt},
        ReplyCase{"length far too large", framed("", 0xFFFFFFFF), std::nullopt},
        ReplyCase{"body shorter than announced", framed(plistText(nameReply("Desk")), 5000), std::nullopt},
        ReplyCase{"header cut short", std::vector<uint8_t>{0, 0}, std::nullopt},
        ReplyCase{"nothing at all", {}, std::nullopt},
        ReplyCase{"garbage body", framed("\x01\x02garbage<plist>", 16), std::nullopt}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return "case" + std::to_string(info.index); });

} // namespace
} // namespace qv::link
