/*
 * Tests the camera messages at two levels: the codec, which turns a typed message into a payload
 * and back, and the framer, which cuts a byte stream into such payloads and hands out the
 * descriptors that came along. Sample messages are encoded, then decoded whole, shortened,
 * lengthened or with single bytes overwritten. Several tests patch bytes at fixed positions, so a
 * change in field order or width of the wire layout means changing those positions too.
 * Descriptors are opened on /dev/null, since only their number matters here.
 */
#include "platform/camera/CameraMessageCodec.h"
#include "platform/camera/MessageFramer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

namespace qv::camera {
namespace {

using namespace message;

// A valid frame that the refusal tests spoil one field at a time. Its planes fit the memory: the
// first covers 64 * 48 = 3072 bytes, the second starts there and ends at 3072 + 64 * 24 = 4608,
// below 8192. The attachments cover a string, a negative integer, a real and a boolean, and one
// has a non-default mode.
Frame sampleFrame() {
    Frame f;
    f.width = 64;
    f.height = 48;
    f.pixelFormat = media::kPixelFormat420v;
    f.memorySize = 8192;
    f.planes = {{0, 64, 64, 48}, {3072, 64, 32, 24}};
    f.timing = {media::CMTime::make(1, 30), media::CMTime::make(123456, 1000000000), media::CMTime::invalid()};
    f.attachments.set("YCbCrMatrix", std::string("ITU_R_709_2"));
    f.attachments.set("Count", int64_t(-3), media::AttachmentMode::shouldNotPropagate);
    f.attachments.set("Gamma", 2.2);
    f.attachments.set("Flag", true);
    return f;
}

// Request and Reply appear several times because their value can hold different types: text,
// nothing, object ids, formats, a real, an unsigned integer. A new message type or value type
// belongs in this list, as the round trip and truncation tests run over it.
std::vector<CameraMessage> everyMessage() {
    const CMIOObjectPropertyAddress qvdl{media::FourCC::make("qvdl"), kCMIOObjectPropertyScopeGlobal, 0};
    CMIOStreamFormatInfo format{media::kPixelFormat420v, 1920, 1080, media::CMTime::make(1, 60),
                                media::CMTime::make(1, 30), {media::CMTime::make(1, 30), media::CMTime::make(1, 60)}};
    return {
        Hello{},
        Welcome{},
        Model{{ModelDevice{7, "UID-7", "Quorvi – Desk", {{8, "UID-7.source", "Quorvi Video", 1},
                                                        {9, "UID-7.sink", "Quorvi Sink", 0}}}}},
        Request{5, Operation::set, 7, qvdl, 0, std::string("SERIAL01\tDesk")},
        Request{6, Operation::startStream, 7, {}, 9, std::monostate{}},
        Reply{5, 0, std::vector<CMIOObjectID>{7, 11}},
        Reply{6, int32_t(media::FourCC::make("nope")), std::vector<CMIOStreamFormatInfo>{format}},
        Reply{7, 0, 29.97},
        Reply{8, 0, uint32_t(8)},
        SinkBuffer{9, 44, sampleFrame()},
        BufferConsumed{9, 44},
        BufferReleased{44},
        SourceFrame{8, 3, 2, 999, sampleFrame()},
        FrameReleased{3},
        StreamStopped{8},
        PropertiesChanged{7, {qvdl}},
        ScheduledOutput{9, 12, 34},
    };
}

WireMessage withDescriptors(WireMessage wire, size_t count) {
    for (size_t i = 0; i < count; ++i)
        wire.fds.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    return wire;
}

// Has to agree with the codec, which refuses a missing descriptor as well as a surplus one. A new
// message that carries a frame must be added here, or its round trip fails.
size_t descriptorsOf(const CameraMessage& m) {
    return std::holds_alternative<SinkBuffer>(m) || std::holds_alternative<SourceFrame>(m) ? 1 : 0;
}

TEST(CameraMessageCodecTest, EveryMessageSurvivesTheRoundTrip) {
    for (const auto& message : everyMessage()) {
        auto wire = withDescriptors(CameraMessageCodec::encode(message), descriptorsOf(message));
        auto decoded = CameraMessageCodec::decode(wire);
        ASSERT_TRUE(decoded.ok()) << CameraMessageCodec::typeName(wire.type) << ": " << decoded.error();
        EXPECT_EQ(*decoded, message) << CameraMessageCodec::typeName(wire.type);
    }
}

TEST(CameraMessageCodecTest, EveryTruncationAndEveryExtraByteIsRefused) {
    for (const auto& message : everyMessage()) {
        const auto full = CameraMessageCodec::encode(message);
        // Stops one short of the full length, which would decode. A message with an empty payload
        // skips this loop and is tested with the extra byte only.
        for (size_t length = 0; length < full.payload.size(); ++length) {
            WireMessage cut;
            cut.type = full.type;
            cut.payload.assign(full.payload.begin(), full.payload.begin() + std::ptrdiff_t(length));
            // The right number of descriptors is attached, so a refusal can only come from the
            // shortened payload.
            cut = withDescriptors(std::move(cut), descriptorsOf(message));
            EXPECT_FALSE(CameraMessageCodec::decode(cut).ok())
                << CameraMessageCodec::typeName(full.type) << " cut to " << length;
        }
        auto longer = withDescriptors(CameraMessageCodec::encode(message), descriptorsOf(message));
        longer.payload.push_back(0);
        EXPECT_FALSE(CameraMessageCodec::decode(longer).ok());
    }
}

TEST(CameraMessageCodecTest, DescriptorsMustMatchTheMessageType) {
    auto hello = withDescriptors(CameraMessageCodec::encode(Hello{}), 1);
    EXPECT_EQ(CameraMessageCodec::decode(hello).error(), "unexpected descriptor with hello message");
    auto frame = CameraMessageCodec::encode(SinkBuffer{1, 2, sampleFrame()});
    EXPECT_EQ(CameraMessageCodec::decode(frame).error(), "missing descriptor with sinkBuffer message");
}

TEST(CameraMessageCodecTest, OutOfRangeValuesAreRefused) {
    struct Case {
        const char* name;
        std::function<void(Frame&)> spoil;
    };
    // Each row breaks one rule of an otherwise valid frame; offset 9000, for example, lies past
    // the 8192 bytes of memory. The last row's function sets the duration the sample already has,
    // because its fault is written into the encoded bytes further down.
    const Case cases[] = {
        {"zero width", [](Frame& f) { f.width = 0; }},
        {"huge height", [](Frame& f) { f.height = 20000; }},
        {"empty memory", [](Frame& f) { f.memorySize = 0; }},
        {"memory over the limit", [](Frame& f) { f.memorySize = CameraMessageCodec::kMaxFrameMemory + 1; }},
        {"plane beyond memory", [](Frame& f) { f.planes[1].offset = 9000; }},
        {"four planes", [](Frame& f) { f.planes.resize(4, f.planes[0]); }},
        {"negative plane height", [](Frame& f) { f.planes[0].height = -1; }},
        {"timescale of a valid time", [](Frame& f) { f.timing.duration = media::CMTime::make(1, 30); }},
    };
    for (const auto& c : cases) {
        Frame f = sampleFrame();
        c.spoil(f);
        auto wire = withDescriptors(CameraMessageCodec::encode(SinkBuffer{1, 1, f}), 1);
        if (std::string(c.name) == "timescale of a valid time") {
            // duration is the first time after the planes: value (8), timescale (4), valid (1)
            const size_t at = 4 + 4 + 4 + 4 + 4 + 8 + 4 + f.planes.size() * 24 + 8;
            // For the two planes of the sample the position is 32 + 48 + 8 = 88, so bytes 88 to 91
            // become a timescale of zero while the time is still marked valid.
            wire.payload[at] = 0, wire.payload[at + 1] = 0, wire.payload[at + 2] = 0, wire.payload[at + 3] = 0;
        }
        EXPECT_FALSE(CameraMessageCodec::decode(wire).ok()) << c.name;
    }
    // An unknown operation, a boolean that is neither 0 nor 1, an unknown message type.
    auto request = CameraMessageCodec::encode(Request{1, Operation::get, 1, {}, 0, {}});
    // The operation follows the four-byte request id, so it sits at index 4.
    request.payload[4] = 9;
    EXPECT_FALSE(CameraMessageCodec::decode(request).ok());
    // Reals that are not numbers: a NaN passes every range check of whoever reads it.
    for (double notFinite : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        auto set = CameraMessageCodec::encode(Request{1, Operation::set, 1, {}, 0, notFinite});
        EXPECT_EQ(CameraMessageCodec::decode(set).error(), "malformed request message");
        Frame f = sampleFrame();
        f.attachments.set("gain", notFinite, media::AttachmentMode::shouldPropagate);
        auto frame = withDescriptors(CameraMessageCodec::encode(SinkBuffer{1, 1, f}), 1);
        EXPECT_EQ(CameraMessageCodec::decode(frame).error(), "malformed sinkBuffer message");
    }
    WireMessage unknown;
    unknown.type = 99;
    EXPECT_EQ(CameraMessageCodec::decode(unknown).error(), "unknown message type 99");
}

// ---- framing

struct Fed {
    std::vector<WireMessage> messages;
    std::optional<std::string> error;
};

// Appends once, then drains the framer, since one append can complete several messages. An error
// from next ends the loop, and so does an empty result, which means that more bytes are needed.
Fed feed(MessageFramer& framer, const std::vector<uint8_t>& bytes, std::vector<io::UniqueFd> fds = {}) {
    Fed out;
    framer.append(bytes, std::move(fds));
    for (;;) {
        auto next = framer.next();
        if (!next) {
            out.error = next.error();
            break;
        }
        if (!*next) break;
        out.messages.push_back(std::move(**next));
    }
    return out;
}

std::vector<io::UniqueFd> devNull(size_t n) {
    std::vector<io::UniqueFd> fds;
    for (size_t i = 0; i < n; ++i)
        fds.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    return fds;
}

TEST(MessageFramerTest, MessagesSplitAnywhereComeOutWhole) {
    auto a = CameraMessageCodec::encode(Hello{}).frame();
    auto b = CameraMessageCodec::encode(StreamStopped{4}).frame();
    std::vector<uint8_t> both = a;
    both.insert(both.end(), b.begin(), b.end());
    // Both ends are included, so one of the two appends may be empty. Wherever the cut falls, the
    // two feeds together must give two messages and leave nothing half read.
    for (size_t cut = 0; cut <= both.size(); ++cut) {
        MessageFramer framer;
        auto first = feed(framer, {both.begin(), both.begin() + std::ptrdiff_t(cut)});
        auto second = feed(framer, {both.begin() + std::ptrdiff_t(cut), both.end()});
        ASSERT_FALSE(first.error || second.error) << cut;
        EXPECT_EQ(first.messages.size() + second.messages.size(), 2u) << cut;
        EXPECT_FALSE(framer.midMessage());
    }
}

TEST(MessageFramerTest, DescriptorsGoToTheMessageThatDeclaresThem) {
    MessageFramer framer;
    auto wire = CameraMessageCodec::encode(SinkBuffer{1, 2, sampleFrame()});
    // Filled before frame() so that the header declares one descriptor. The one the framer
    // receives is a separate one, passed with the first bytes below.
    wire.fds = devNull(1);
    auto bytes = wire.frame();
    // The descriptor arrives with the first 10 bytes, before its message is complete. The framer
    // has to keep it without reporting a fault and attach it once the rest is there.
    auto half = feed(framer, {bytes.begin(), bytes.begin() + 10}, devNull(1));
    EXPECT_TRUE(half.messages.empty());
    EXPECT_FALSE(half.error);
    auto rest = feed(framer, {bytes.begin() + 10, bytes.end()});
    ASSERT_EQ(rest.messages.size(), 1u);
    EXPECT_EQ(rest.messages[0].fds.size(), 1u);
}

TEST(MessageFramerTest, FramingFaultsAreFinal) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        size_t fds;
        std::string error;
    };
    // Hello serves as the base because it declares no descriptor. In the header the length comes
    // first, lowest byte first, index 6 holds the descriptor count and index 7 is reserved.
    // Setting index 2 to 0x10 adds 1048576 to Hello's length of 4, which gives the 1048580 in the
    // expected error.
    auto hello = CameraMessageCodec::encode(Hello{}).frame();
    auto oversized = hello;
    oversized[2] = 0x10; // 1 MiB + 4
    auto twoFds = hello;
    twoFds[6] = 2;
    auto flagged = hello;
    flagged[7] = 1;
    auto declaresOne = hello;
    declaresOne[6] = 1;
    // The flood row sends no bytes at all: five waiting descriptors are a fault by themselves,
    // before any header is read.
    const Case cases[] = {
        {"oversized", oversized, 0, "message of 1048580 bytes exceeds the limit of 65536"},
        {"two descriptors declared", twoFds, 0, "malformed message header"},
        {"reserved byte set", flagged, 0, "malformed message header"},
        {"descriptor declared, none sent", declaresOne, 0, "missing descriptor"},
        {"descriptor sent, none declared", hello, 1, "unexpected descriptor"},
        {"descriptor flood", {}, 5, "too many descriptors"},
    };
    for (const auto& c : cases) {
        MessageFramer framer;
        auto out = feed(framer, c.bytes, devNull(c.fds));
        ASSERT_TRUE(out.error) << c.name;
        EXPECT_EQ(*out.error, c.error) << c.name;
        // A valid message after the fault must yield nothing but the same error, as the framer
        // does not look for a new message boundary once the stream is broken.
        auto again = feed(framer, hello);
        EXPECT_TRUE(again.messages.empty()) << c.name;
        EXPECT_EQ(again.error, c.error) << c.name;
    }
}

} // namespace
} // namespace qv::camera
