/*
 * Runs the simulated phone application over in-process socket pairs, reading its framed stream and
 * sending it JSON commands as the Mac would. A message is a 16-byte big-endian header (magic,
 * type, timestamp, payload length) followed by the payload. connect() gives one socket to
 * SimPhoneApp::serve and wraps the other in MacEnd, which reads strictly in sequence, so a test
 * that takes raw bytes has to end on a frame boundary before it calls next() again. The
 * application is judged by what arrives, by its counters and by decoding its pictures with
 * libavcodec.
 */
#include "tools/quorvi-sim/SimPhoneApp.h"
#include "platform/io/ByteOrder.h"
#include "platform/sys/Clock.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <optional>
#include <thread>

namespace qv::sim {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Types used in these tests: 1 is an H.264 access unit and 2 its parameter sets, 4 and 5 are the
// same for HEVC, 3 is a ping, 16 a command and 17 a status.
struct Frame {
    uint32_t magic = 0;
    uint32_t type = 0;
    uint32_t timestamp = 0;
    std::vector<uint8_t> payload;
};

uint32_t be32(const uint8_t* p) {
    return io::ByteOrder::loadBigEndian<uint32_t>(p);
}

// The Mac's end of a tunnel to the simulated application.
class MacEnd {
public:
    // The timeout turns an application that falls silent into a failed read instead of a test that
    // hangs.
    explicit MacEnd(net::Socket s) : socket(std::move(s)) { socket.setReceiveTimeout(3000ms); }

    // End of stream, a timeout and a frame cut short all give nothing. The magic is passed on for
    // the caller to compare, so stray bytes have to be read off first, or the length is taken from
    // the wrong place.
    std::optional<Frame> next() {
        uint8_t h[16];
        if (!socket.readExactly(h, 16)) return std::nullopt;
        Frame f{be32(h), be32(h + 4), be32(h + 8), {}};
        f.payload.resize(be32(h + 12));
        // A zero length is valid, as in a ping, and needs no second read.
        if (!f.payload.empty() && !socket.readExactly(f.payload.data(), f.payload.size()))
            return std::nullopt;
        return f;
    }

    // Reads until a frame of `type` arrives; nothing when the stream ends first.
    std::optional<Frame> nextOfType(uint32_t type, int maxFrames = 400) {
        // Frames of other types are read and dropped on the way, so the order of waits matters:
        // waiting for a unit discards parameter sets that come before it. The limit ends the wait
        // when frames keep coming but the wanted type does not.
        for (int i = 0; i < maxFrames; ++i) {
            auto f = next();
            if (!f) return std::nullopt;
            if (f->type == type) return f;
        }
        return std::nullopt;
    }

    // A failed ASSERT_TRUE here ends only this function; the calling test goes on.
    void send(const json& command) {
        std::string text = command.dump();
        // Magic, type 16 and a zero timestamp, then the payload length at byte 12: a text of 20
        // bytes ends the header in 0, 0, 0, 20.
        uint8_t h[16] = {0xC0, 0xDE, 0xCA, 0xFE, 0, 0, 0, 16, 0, 0, 0, 0};
        io::ByteOrder::storeBigEndian(h + 12, uint32_t(text.size()));
        ASSERT_TRUE(socket.writeAll(h, 16));
        ASSERT_TRUE(socket.writeAll(text.data(), text.size()));
    }

    net::Socket socket;
};

// The version and name are set last, so they win over parameters with the same keys.
json command(const std::string& name, json params = json::object()) {
    params["v"] = 1;
    params["cmd"] = name;
    return params;
}

// Decodes parameter sets plus one access unit; the picture size, or nothing.
std::optional<std::pair<int, int>> decodedSize(bool hevc, const std::vector<uint8_t>& config,
                                               const std::vector<uint8_t>& unit) {
    const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (!codec) return std::nullopt;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::optional<std::pair<int, int>> size;
    std::vector<uint8_t> bytes(config);
    bytes.insert(bytes.end(), unit.begin(), unit.end());
    // The decoder may read past the packet, so zeroed padding follows the data and is left out of
    // the size.
    bytes.resize(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    if (avcodec_open2(ctx, codec, nullptr) == 0) {
        pkt->data = bytes.data();
        pkt->size = static_cast<int>(bytes.size() - AV_INPUT_BUFFER_PADDING_SIZE);
        if (avcodec_send_packet(ctx, pkt) == 0) {
            // Draining straight away makes the decoder release its one picture instead of waiting
            // for more input. The size then comes from the decoded frame itself.
            avcodec_send_packet(ctx, nullptr);
            if (avcodec_receive_frame(ctx, frame) == 0) size = std::make_pair(frame->width, frame->height);
        }
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return size;
}

class SimPhoneAppTest : public ::testing::Test {
protected:
    // Small pictures encode quickly, which helps the tests that measure time. The second size and
    // rate give the set commands something to change to.
    SimPhoneApp::Options small() {
        SimPhoneApp::Options o;
        o.camera.resolutions = {"160x96", "320x240"};
        o.camera.resolution = "160x96";
        o.camera.frameRates = {"30", "60"};
        o.camera.frameRate = "30";
        return o;
    }

    // Each end has one owner: the application takes the second socket, the returned MacEnd the
    // first. The checks do not end the test, because the function returns a value.
    MacEnd connect(SimPhoneApp& app) {
        auto pair = net::Socket::pair();
        EXPECT_TRUE(pair) << pair.error();
        EXPECT_TRUE(app.serve(std::move(pair->second)));
        return MacEnd(std::move(pair->first));
    }
};

// The parameter is true for HEVC and false for H.264.
class SimPhoneAppCodecTest : public SimPhoneAppTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SimPhoneAppCodecTest, ParameterSetsFirstThenOneAccessUnitPerFrame) {
    const bool hevc = GetParam();
    auto o = small();
    o.codec = hevc ? TestPatternEncoder::Codec::hevc : TestPatternEncoder::Codec::h264;
    SimPhoneApp app(o);
    MacEnd mac = connect(app);

    // Read with next() and not nextOfType(), so anything sent ahead of the parameter sets fails
    // the test.
    auto config = mac.next();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->magic, 0xC0DECAFEu);
    EXPECT_EQ(config->type, hevc ? 5u : 2u);
    std::vector<Frame> units;
    while (units.size() < 10) {
        auto f = mac.next();
        ASSERT_TRUE(f);
        ASSERT_EQ(f->type, hevc ? 4u : 1u);
        units.push_back(*f);
    }
    // Timestamps are in milliseconds and may repeat but not go back. Ten frames span nine
    // intervals, about 300 ms, so the limit of 250 leaves some slack.
    for (size_t i = 1; i < units.size(); ++i)
        EXPECT_GE(units[i].timestamp, units[i - 1].timestamp);
    // At 30 frames a second, ten frames take about a third of a second.
    EXPECT_GE(units.back().timestamp - units.front().timestamp, 250u);
    // Decoding the first unit with nothing but the sets before it also shows that the stream opens
    // on a picture that needs no earlier one.
    auto size = decodedSize(hevc, config->payload, units.front().payload);
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, std::make_pair(160, 96));
}

INSTANTIATE_TEST_SUITE_P(Codecs, SimPhoneAppCodecTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "HEVC" : "H264"; });

TEST_F(SimPhoneAppTest, AnswersGetStatusAndReportsEachChange) {
    SimPhoneApp app(small());
    MacEnd mac = connect(app);
    mac.send(command("getStatus"));
    auto status = mac.nextOfType(17);
    ASSERT_TRUE(status);
    json s = json::parse(status->payload);
    EXPECT_EQ(s["facing"], "back");
    EXPECT_EQ(s["resolution"], "160x96");

    // No getStatus follows this command: the application has to report the change by itself. Each
    // wait takes the next status in the stream, so a surplus one would be read in place of the
    // later change.
    mac.send(command("flipCamera"));
    status = mac.nextOfType(17);
    ASSERT_TRUE(status);
    EXPECT_EQ(json::parse(status->payload)["facing"], "front");

    mac.send(command("setAEAFLock", {{"locked", true}}));
    status = mac.nextOfType(17);
    ASSERT_TRUE(status);
    EXPECT_EQ(json::parse(status->payload)["aeafLocked"], true);
    EXPECT_EQ(app.commands().size(), 3u);
    EXPECT_EQ(app.commands()[0], command("getStatus"));
}

TEST_F(SimPhoneAppTest, SetResolutionChangesWhatItEncodes) {
    SimPhoneApp app(small());
    MacEnd mac = connect(app);
    // Takes the opening parameter sets out of the stream; otherwise the wait below would return
    // those of the old size.
    ASSERT_TRUE(mac.nextOfType(2));
    mac.send(command("setResolution", {{"resolution", "320x240"}}));
    auto config = mac.nextOfType(2);
    ASSERT_TRUE(config);
    auto unit = mac.next();
    ASSERT_TRUE(unit);
    // A status may come between the new sets and their first unit, and is skipped.
    if (unit->type == 17) unit = mac.nextOfType(1);
    ASSERT_TRUE(unit);
    auto size = decodedSize(false, config->payload, unit->payload);
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, std::make_pair(320, 240));
    EXPECT_EQ(app.camera().width(), 320);
}

TEST_F(SimPhoneAppTest, SetFrameRateChangesTheRate) {
    SimPhoneApp app(small());
    MacEnd mac = connect(app);
    ASSERT_TRUE(mac.nextOfType(2));
    mac.send(command("setFrameRate", {{"frameRate", "60"}}));
    bool status = false, config = false; // the status and the new encoder's parameter sets
    // The two may come in either order. Measuring starts only after both, so units still sent at
    // the old rate do not count.
    while (!(status && config)) {
        auto f = mac.next();
        ASSERT_TRUE(f);
        status = status || f->type == 17;
        config = config || f->type == 2;
    }
    auto first = mac.nextOfType(1);
    ASSERT_TRUE(first);
    Frame last = *first;
    for (int i = 0; i < 30; ++i) {
        auto f = mac.nextOfType(1);
        ASSERT_TRUE(f);
        last = *f;
    }
    // 30 frame intervals at 60 a second: half a second, well below the second they take at 30.
    EXPECT_LT(last.timestamp - first->timestamp, 800u);
    // The lower bound catches frames sent in a burst instead of at the rate asked for.
    EXPECT_GE(last.timestamp - first->timestamp, 400u);
}

TEST_F(SimPhoneAppTest, RequestKeyframeSendsOneAtOnce) {
    auto o = small();
    o.keyframeInterval = 0; // key frames only when asked
    SimPhoneApp app(o);
    MacEnd mac = connect(app);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(mac.nextOfType(1));
    const int64_t before = app.keyframesSent();
    // The one key frame so far is the stream's first picture.
    EXPECT_EQ(before, 1);
    mac.send(command("requestKeyframe"));
    auto deadline = Clock::now() + 2s;
    // Reading while waiting keeps the socket from filling up and holding the application back. If
    // the key frame does not come, the deadline ends the loop and the count below fails.
    while (app.keyframesSent() == before && Clock::now() < deadline)
        ASSERT_TRUE(mac.next());
    EXPECT_EQ(app.keyframesSent(), before + 1);
}

TEST_F(SimPhoneAppTest, IdleApplicationSendsPings) {
    auto o = small();
    // Without video no parameter sets are expected either: the very first frame has to be a ping.
    o.video = false;
    o.pingInterval = 50ms;
    SimPhoneApp app(o);
    MacEnd mac = connect(app);
    for (int i = 0; i < 3; ++i) {
        auto f = mac.next();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->type, 3u);
        EXPECT_TRUE(f->payload.empty());
    }
    EXPECT_EQ(app.framesSent(), 0);
}

TEST_F(SimPhoneAppTest, ClosedApplicationRefusesConnections) {
    auto o = small();
    o.listening = false;
    SimPhoneApp app(o);
    EXPECT_FALSE(app.isListening());
    auto pair = net::Socket::pair();
    // Refusal shows as a false return from serve(), not as a connection that closes later.
    EXPECT_FALSE(app.serve(std::move(pair->second)));
    app.setListening(true);
    EXPECT_TRUE(app.isListening());
}

TEST_F(SimPhoneAppTest, SilentApplicationSendsNothing) {
    auto o = small();
    o.silent = true;
    SimPhoneApp app(o);
    MacEnd mac = connect(app);
    mac.socket.setReceiveTimeout(300ms);
    uint8_t byte;
    // A timeout, unlike an end of stream, shows that the connection is open and merely quiet. The
    // same connection then has to deliver its parameter sets once the silence is lifted.
    EXPECT_EQ(mac.socket.readSome(&byte, 1).status, net::IoResult::Status::timedOut);
    app.setSilent(false);
    mac.socket.setReceiveTimeout(3000ms);
    EXPECT_TRUE(mac.nextOfType(2));
}

TEST_F(SimPhoneAppTest, ApplicationNotReadingLeavesCommandsUnread) {
    auto o = small();
    o.readsCommands = false;
    SimPhoneApp app(o);
    MacEnd mac = connect(app);
    mac.send(command("getStatus"));
    // The command already lies in the socket, so this wait is meant to run out. It is not sent
    // again: turning reading on has to pick up the same bytes.
    EXPECT_FALSE(app.waitForCommands(1, 300ms));
    app.setReadingCommands(true);
    EXPECT_TRUE(app.waitForCommands(1, 3000ms));
}

TEST_F(SimPhoneAppTest, CorruptBytesComeBeforeFrames) {
    auto o = small();
    // Three stray bytes go before every second access unit, and the parameter sets do not count:
    // unit 1 arrives whole and the bytes come just before unit 2.
    o.corruptEvery = 2;
    o.corruptBytes = 3;
    SimPhoneApp app(o);
    MacEnd mac = connect(app);
    ASSERT_TRUE(mac.nextOfType(2));
    ASSERT_TRUE(mac.nextOfType(1)); // frame 1 is clean
    uint8_t garbage[3];
    ASSERT_TRUE(mac.socket.readExactly(garbage, 3));
    EXPECT_EQ(garbage[0], 0xA5);
    auto f = mac.next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->magic, 0xC0DECAFEu);
    EXPECT_EQ(f->type, 1u);
}

TEST_F(SimPhoneAppTest, ImplausibleLengthHeaderComesBeforeFrames) {
    auto o = small();
    o.implausibleEvery = 1;
    SimPhoneApp app(o);
    MacEnd mac = connect(app);
    ASSERT_TRUE(mac.nextOfType(2));
    uint8_t h[16];
    // Read raw because next() would believe the length and wait for over 16 million bytes. The
    // header has no payload behind it, so a real frame follows at once.
    ASSERT_TRUE(mac.socket.readExactly(h, 16));
    EXPECT_EQ(be32(h), 0xC0DECAFEu);
    EXPECT_EQ(be32(h + 12), 16777217u);
    auto f = mac.next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, 1u);
}

TEST_F(SimPhoneAppTest, InjectedBytesGoBetweenFrames) {
    SimPhoneApp app(small());
    MacEnd mac = connect(app);
    ASSERT_TRUE(mac.nextOfType(2));
    app.injectBytes({1, 2, 3});
    // Frames keep coming until the three bytes show up in place of a header.
    for (int i = 0; i < 100; ++i) {
        uint8_t h[16];
        // Three bytes are enough to decide: a real header starts with 0xC0, the injected bytes
        // with 1.
        ASSERT_TRUE(mac.socket.readExactly(h, 3));
        if (h[0] == 1) {
            EXPECT_EQ(h[1], 2);
            EXPECT_EQ(h[2], 3);
            auto f = mac.next();
            ASSERT_TRUE(f);
            EXPECT_EQ(f->magic, 0xC0DECAFEu);
            return;
        }
        // It was a header after all: the other 13 bytes and the payload are read too, so the next
        // pass starts on a frame boundary.
        ASSERT_TRUE(mac.socket.readExactly(h + 3, 13));
        std::vector<uint8_t> skip(be32(h + 12));
        ASSERT_TRUE(skip.empty() || mac.socket.readExactly(skip.data(), skip.size()));
    }
    FAIL() << "injected bytes never arrived";
}

TEST_F(SimPhoneAppTest, DroppedConnectionEndsTheStream) {
    SimPhoneApp app(small());
    MacEnd mac = connect(app);
    ASSERT_TRUE(mac.nextOfType(1));
    app.dropConnections();
    auto deadline = Clock::now() + 3s;
    while (mac.next() && Clock::now() < deadline) {
    }
    // next() also gives nothing after its own timeout of 3 seconds, but the deadline has passed by
    // then. Ending earlier means the connection was really closed.
    EXPECT_LT(Clock::now(), deadline);
    EXPECT_EQ(app.connectionsServed(), 1);
}

TEST_F(SimPhoneAppTest, DropAfterOptionEndsEachConnection) {
    auto o = small();
    o.dropAfter = 200ms;
    SimPhoneApp app(o);
    MacEnd mac = connect(app);
    const auto start = Clock::now();
    while (mac.next()) { // ends with the drop (a connection never dropped hangs the test)
    }
    // Timing starts only after the connection was handed over, so slightly less than the full 200
    // ms may be measured.
    EXPECT_GE(Clock::now() - start, 150ms);
}

TEST_F(SimPhoneAppTest, RestartClosesForTheDowntimeAndForgetsSettings) {
    SimPhoneApp app(small());
    MacEnd mac = connect(app);
    mac.send(command("flipCamera"));
    // The flip has to be taken in before the restart, or the camera would face back simply because
    // it was never turned.
    ASSERT_TRUE(app.waitForCommands(1, 3000ms));
    app.restart(300ms);
    EXPECT_FALSE(app.isListening());
    while (mac.next()) {
    }
    EXPECT_EQ(app.camera().facing(), "back");
    auto deadline = Clock::now() + 3s;
    // The application reopens by itself after the downtime, so the test polls for it.
    while (!app.isListening() && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(app.isListening());
    MacEnd again = connect(app);
    EXPECT_TRUE(again.nextOfType(2));
}

TEST_F(SimPhoneAppTest, StopEndsEveryConnection) {
    SimPhoneApp app(small());
    MacEnd a = connect(app);
    MacEnd b = connect(app);
    EXPECT_EQ(app.openConnections(), 2);
    app.stop();
    // Checked without waiting: the connections have to be gone by the time stop() returns.
    EXPECT_EQ(app.openConnections(), 0);
    while (a.next()) {
    }
    EXPECT_FALSE(app.isListening());
    auto pair = net::Socket::pair();
    EXPECT_FALSE(app.serve(std::move(pair->second)));
}

} // namespace
} // namespace qv::sim

namespace qv::sim {
namespace {

TEST_F(SimPhoneAppTest, ReplayedRecordingRepeatsAndRestartsAtItsKeyFrameOnRequest) {
    auto o = small();
    // Six recorded frames with a single key frame at the start. The eight units read below are
    // frames 0 to 5, then 0 and 1 again.
    o.replayFrames = 6;
    o.keyframeInterval = 0;
    SimPhoneApp app(o);
    auto mac = connect(app);
    std::vector<std::vector<uint8_t>> units;
    for (int i = 0; i < 8; ++i) {
        auto f = mac.nextOfType(1);
        ASSERT_TRUE(f);
        units.push_back(f->payload);
    }
    // The other frames have to differ from the first, or finding it again would prove nothing.
    for (int i = 1; i < 6; ++i)
        EXPECT_NE(units[size_t(i)], units[0]);
    EXPECT_EQ(units[6], units[0]); // the recording starts over
    EXPECT_EQ(units[7], units[1]);
    mac.send(command("requestKeyframe"));
    // A frame already under way may come first; then the recording's first frame, long before
    // the loop would bring it round again.
    bool restarted = false;
    // The last unit read was frame 1, so without the request the next three would be frames 2, 3
    // and 4. Meeting frame 0 among them can only come from the restart.
    for (int i = 0; i < 3 && !restarted; ++i) {
        auto f = mac.nextOfType(1);
        ASSERT_TRUE(f);
        restarted = f->payload == units[0];
    }
    EXPECT_TRUE(restarted);
    app.stop();
}

TEST_F(SimPhoneAppTest, FrameTimesNameEachFrameWrittenWithATimeBeforeItArrives) {
    char path[] = "/tmp/quorvi-frame-times-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // mkstemp is used for a unique name only; the log opens the path itself.
    close(fd);
    auto o = small();
    o.label = "Desk iPhone";
    auto frameTimes = FrameTimeLog::create(path);
    ASSERT_TRUE(frameTimes.ok()) << frameTimes.error();
    o.frameTimes = std::move(frameTimes).value();
    std::vector<uint64_t> received;
    {
        SimPhoneApp app(o);
        auto mac = connect(app);
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(mac.nextOfType(1));
            // Taken after the frame has arrived, so it is an upper limit for the time logged for
            // that frame.
            received.push_back(sys::Clock::hostTimeNanoseconds());
        }
        app.stop();
    }
    // The file is read only after the application is gone and this handle is let go.
    o.frameTimes.reset();
    std::ifstream in(path);
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(in, line))
        lines.push_back(line);
    std::remove(path);
    // The application may have written more frames than the test read, so extra lines are allowed.
    ASSERT_GE(lines.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        std::istringstream fields(lines[i]);
        std::string phone, number, ns;
        // The fields are split at tabs because the label itself contains a space. Frame numbers
        // start at 0.
        std::getline(fields, phone, '\t');
        std::getline(fields, number, '\t');
        std::getline(fields, ns, '\t');
        EXPECT_EQ(phone, "Desk iPhone");
        EXPECT_EQ(number, std::to_string(i));
        EXPECT_LE(std::stoull(ns), received[i]) << lines[i];
    }
    auto refused = FrameTimeLog::create("/nonexistent-dir/x");
    EXPECT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("/nonexistent-dir/x"), std::string::npos);
}

} // namespace
} // namespace qv::sim
