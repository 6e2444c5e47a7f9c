// The camera service's messages byte for byte: each message encodes to the bytes written out
// here by hand from the layout drawn above CameraMessageCodec, and those bytes decode to the
// message. A change to the layout on both sides at once fails here, where a round trip passes.

#include "platform/camera/CameraMessageCodec.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <vector>

namespace qv::camera {
namespace {

using namespace message;

// "01 00 00 00 | 2c" → bytes; spaces and bars are for the reader.
std::vector<uint8_t> hex(const std::string& text) {
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    // An odd count means a digit is missing from a literal. The failure shows the text, and the
    // loop below leaves the unpaired digit out.
    EXPECT_EQ(digits.size() % 2, 0u) << text;
    // Testing i + 1 gives an empty string no turns, where size() - 1 would wrap around to a huge
    // number. "2c 00" becomes the digits 2c00 and gives 0x2c, then 0x00.
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// A 2x2 NV12 picture in 6 bytes, with two attachments.
Frame tinyFrame() {
    Frame f;
    f.width = 2;
    f.height = 2;
    f.pixelFormat = media::kPixelFormat420v;
    f.memorySize = 6;
    // Plane 0 is two rows of 2 bytes at offset 0, plane 1 one row of 2 bytes at offset 4; 4 + 2 =
    // 6 is memorySize.
    f.planes = {{0, 2, 2, 2}, {4, 2, 1, 1}};
    f.timing = {media::CMTime::make(1, 30), media::CMTime::make(5, 1000), media::CMTime::invalid()};
    f.attachments.set("K", std::string("v"));
    // Differs from "K" in both value type and mode, so the type tag and the propagation byte each
    // appear with two values.
    f.attachments.set("N", int64_t(-2), media::AttachmentMode::shouldNotPropagate);
    return f;
}

// Numbers are stored low byte first: 1000 is 0x3e8 and is written e8030000, and '420v' comes out
// backwards as 76 30 32 34. An invalid time still takes its full 13 bytes, all zero. Both messages
// that carry a frame append this text after their own fields.
const std::string kTinyFrame =
    "02000000 | 02000000 | 76303234 | 0600000000000000 | 02000000 |"       // 2x2 '420v', 6 bytes, 2 planes
    "0000000000000000 0200000000000000 02000000 02000000 |"                // plane 0: offset 0, row 2, 2x2
    "0400000000000000 0200000000000000 01000000 01000000 |"                // plane 1: offset 4, row 2, 1x1
    "0100000000000000 1e000000 01 | 0500000000000000 e8030000 01 |"       // duration 1/30, presentation 5/1000
    "0000000000000000 00000000 00 |"                                       // decode time: invalid
    "02000000 | 01000000 4b 01 00 01000000 76 |"                           // "K" propagated, text "v"
    "01000000 4e 00 01 feffffffffffffff";                                  // "N" not propagated, i64 -2

const CMIOObjectPropertyAddress kQvdl{media::FourCC::make("qvdl"), kCMIOObjectPropertyScopeGlobal, 0};
const std::string kQvdlBytes = "6c647671 626f6c67 00000000"; // 'qvdl' 'glob' 0

// The first two times differ, 1/60 and 1/30, so that swapping them in the layout changes the bytes
// (3c against 1e).
CMIOStreamFormatInfo format1080p() {
    return {media::kPixelFormat420v, 1920, 1080, media::CMTime::make(1, 60), media::CMTime::make(1, 30),
            {media::CMTime::make(1, 30)}};
}

// The type and payload are literals instead of the codec's own constants, so renumbering a message
// type fails the test.
struct BytesCase {
    const char* name;
    CameraMessage message;
    uint16_t type;
    std::string payload;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failure would show the object's raw bytes.
void PrintTo(const BytesCase& c, std::ostream* os) {
    *os << c.name;
}

// Requests and replies have several rows because they end in a tagged value. The rows cover the
// tags 00 (empty), 01 (32-bit number), 02 (real), 03 (text), 04 (object ids) and 05 (formats).
std::vector<BytesCase> cases() {
    return {
        {"Hello", Hello{}, 1, "01000000"},
        {"Welcome", Welcome{}, 2, "01000000"},
        {"Model", Model{{ModelDevice{7, "U", "D", {{8, "S", "V", 1}}}}}, 3,
         "01000000 | 07000000 01000000 55 01000000 44 | 01000000 | 08000000 01000000 53 01000000 56 01000000"},
        {"RequestSetText", Request{5, Operation::set, 7, kQvdl, 0, std::string("ab")}, 4,
         "05000000 | 03 | 07000000 | " + kQvdlBytes + " | 00000000 | 03 02000000 6162"},
        {"RequestStartStream", Request{6, Operation::startStream, 7, {}, 9, std::monostate{}}, 4,
         "06000000 | 05 | 07000000 | 00000000 00000000 00000000 | 09000000 | 00"},
        {"ReplyObjectIds", Reply{5, 0, std::vector<CMIOObjectID>{7, 11}}, 5,
         "05000000 | 00000000 | 04 02000000 07000000 0b000000"},
        {"ReplyReal", Reply{7, -1, 1.5}, 5, "07000000 | ffffffff | 02 000000000000f83f"},
        {"ReplyU32", Reply{8, 0, uint32_t(8)}, 5, "08000000 | 00000000 | 01 08000000"},
        {"ReplyFormats", Reply{9, 0, std::vector<CMIOStreamFormatInfo>{format1080p()}}, 5,
         "09000000 | 00000000 | 05 01000000 | 76303234 80070000 38040000 |"
         "0100000000000000 3c000000 01 | 0100000000000000 1e000000 01 | 01000000 0100000000000000 1e000000 01"},
        {"SinkBuffer", SinkBuffer{9, 44, tinyFrame()}, 6, "09000000 | 2c000000 | " + kTinyFrame},
        {"BufferConsumed", BufferConsumed{9, 44}, 7, "09000000 2c000000"},
        {"BufferReleased", BufferReleased{44}, 8, "2c000000"},
        {"SourceFrame", SourceFrame{8, 3, 2, 0x0102030405060708ull, tinyFrame()}, 9,
         "08000000 | 03000000 | 02000000 | 0807060504030201 | " + kTinyFrame},
        {"FrameReleased", FrameReleased{3}, 10, "03000000"},
        {"StreamStopped", StreamStopped{8}, 11, "08000000"},
        {"PropertiesChanged", PropertiesChanged{7, {kQvdl}}, 12, "07000000 | 01000000 | " + kQvdlBytes},
        {"ScheduledOutput", ScheduledOutput{9, 12, 34}, 13, "09000000 | 0c00000000000000 | 2200000000000000"},
    };
}

class CameraMessageBytesTest : public ::testing::TestWithParam<BytesCase> {};

TEST_P(CameraMessageBytesTest, EncodesToTheseBytesAndTheyDecodeToTheMessage) {
    const auto& c = GetParam();
    const auto wire = CameraMessageCodec::encode(c.message);
    EXPECT_EQ(wire.type, c.type);
    EXPECT_EQ(wire.payload, hex(c.payload));

    // Built from the literal bytes instead of from wire, so that an encoding mistake cannot
    // disturb the decoding half.
    WireMessage received;
    received.type = c.type;
    received.payload = hex(c.payload);
    // The two messages with a frame travel with one descriptor. Decoding does not look into it, so
    // /dev/null will do.
    if (c.type == uint16_t(Type::sinkBuffer) || c.type == uint16_t(Type::sourceFrame))
        received.fds.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    auto decoded = CameraMessageCodec::decode(received);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, c.message);
}

INSTANTIATE_TEST_SUITE_P(EveryMessage, CameraMessageBytesTest, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CameraMessageBytesTest, TheHeaderIsLengthTypeDescriptorsAndZero) {
    auto wire = CameraMessageCodec::encode(BufferReleased{44});
    wire.fds.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // The length counts the payload alone: 4 bytes, without the 8 of the header. The descriptor
    // added above makes the count byte 01, which tells it apart from the zero byte after it.
    EXPECT_EQ(wire.frame(), hex("04000000 | 0800 | 01 | 00 | 2c000000"));
}

} // namespace
} // namespace qv::camera
