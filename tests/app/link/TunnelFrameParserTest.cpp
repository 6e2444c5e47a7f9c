/*
 * Feeds bytes into a receive buffer and checks which frames are handed over, what stays behind and
 * what is logged. A frame is a 16-byte big-endian header with magic, type, timestamp and length,
 * then the payload. The fixture keeps buffer, counters and handler together, so a second parse
 * carries on where the first stopped, as with successive reads. Where no sound header is found,
 * the parser moves on a byte at a time until one turns up.
 */
#include "app/link/TunnelFrameParser.h"
#include "app/link/TunnelFrame.h"
#include "platform/log/MemorySink.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::link {
namespace {

using Bytes = std::vector<uint8_t>;

// One handler call in comparable form. Parameter sets and status arrive without a timestamp, so
// theirs stays 0 whatever the frame said.
struct Event {
    std::string kind; // "config", "nalu", "status"
    Bytes payload;
    uint32_t timestampMs = 0;
    bool isHEVC = false;
    // Compares all four fields, so a wrong timestamp or codec flag fails a test just as a wrong
    // payload does.
    bool operator==(const Event&) const = default;
};

class RecordingHandler : public TunnelFrameHandler {
public:
    std::vector<Event> events;
    void tunnelDidReceiveParameterSets(Bytes payload, bool isHEVC) override {
        events.push_back({"config", std::move(payload), 0, isHEVC});
    }
    void tunnelDidReceiveNALUnit(Bytes payload, uint32_t timestampMs, bool isHEVC) override {
        events.push_back({"nalu", std::move(payload), timestampMs, isHEVC});
    }
    void tunnelDidReceiveStatus(Bytes payload) override { events.push_back({"status", std::move(payload)}); }
};

Bytes frame(uint32_t type, uint32_t ts, const Bytes& payload) {
    return TunnelFrame::encode(type, ts, payload);
}

// Builds a header field by field, because the tests need magics and lengths that do not belong to
// a sound frame.
Bytes header(uint32_t magic, uint32_t type, uint32_t ts, uint32_t length) {
    Bytes h(16);
    using io::ByteOrder;
    ByteOrder::storeBigEndian(h.data() + TunnelFrame::kMagicOffset, magic);
    ByteOrder::storeBigEndian(h.data() + TunnelFrame::kTypeOffset, type);
    ByteOrder::storeBigEndian(h.data() + TunnelFrame::kTimestampOffset, ts);
    ByteOrder::storeBigEndian(h.data() + TunnelFrame::kLengthOffset, length);
    return h;
}

void append(Bytes& to, const Bytes& more) {
    to.insert(to.end(), more.begin(), more.end());
}

class TunnelFrameParserTest : public ::testing::Test {
protected:
    // Consumed bytes are removed from the front of the buffer and their number is returned; what
    // is left waits for the next call.
    size_t parse() { return TunnelFrameParser::parseTunnelFrames(buffer, counters, handler); }
    Bytes buffer;
    TunnelFrameCounters counters;
    RecordingHandler handler;
    log::MemorySink logs;
};

TEST(TunnelFrameTest, EncodesBigEndianHeader) {
    Bytes f = TunnelFrame::encode(TunnelFrame::kTypeCommand, 0x01020304, Bytes{0xAA, 0xBB});
    EXPECT_EQ(f, (Bytes{0xC0, 0xDE, 0xCA, 0xFE, 0, 0, 0, 16, 1, 2, 3, 4, 0, 0, 0, 2, 0xAA, 0xBB}));
}

// What the read loop hands to the client's queue: whole frames now, a frame's start later.
TEST(TunnelFrameTest, WholeFramesLengthStopsBeforeAFrameStillBeingReceived) {
    // Sizes with headers: a is 116 bytes, b is 16 and next is 66. For a followed by the 16-byte
    // header of next, 132 bytes are present and 116 are whole.
    const Bytes a = frame(TunnelFrame::kTypeH264Frame, 1, Bytes(100, 7));
    const Bytes b = frame(TunnelFrame::kTypePing, 2, {});
    const Bytes next = frame(TunnelFrame::kTypeH264Frame, 3, Bytes(50, 9));
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const auto& p : parts)
            append(out, p);
        return out;
    };
    auto prefix = [](const Bytes& bytes, size_t n) { return Bytes(bytes.begin(), bytes.begin() + std::ptrdiff_t(n)); };
    const Bytes badMagic = header(0xDEADBEEF, 1, 0, 4);
    const Bytes tooLong = header(TunnelFrame::kMagic, 1, 0, TunnelFrame::kMaxPayloadLength + 1);
    struct Case {
        const char* what;
        Bytes bytes;
        size_t whole;
    };
    // Bytes that may still grow into a frame are held back, but bytes that cannot are released in
    // full. Thus the first 3 bytes of next wait, while C0 00 counts as 2 at once: its second byte
    // already differs from the magic, so a complete header is not needed to decide.
    const Case cases[] = {
        {"nothing", {}, 0},
        {"one frame", a, a.size()},
        {"two frames", join({a, b}), a.size() + b.size()},
        {"a header alone", prefix(next, 16), 0},
        {"a header and part of its payload", prefix(next, 40), 0},
        {"a frame and the next one's header", join({a, prefix(next, 16)}), a.size()},
        {"a frame and the next one's first bytes", join({a, prefix(next, 3)}), a.size()},
        {"a frame and the next one but its last byte", join({a, prefix(next, next.size() - 1)}), a.size()},
        // Not a sound start: the parser resynchronises, so it gets everything at once.
        {"a wrong magic", join({badMagic, Bytes(4, 1)}), badMagic.size() + 4},
        {"a frame, then a wrong magic", join({a, badMagic}), a.size() + badMagic.size()},
        {"an implausible length", tooLong, tooLong.size()},
        {"first bytes that are not the magic's", Bytes{0xC0, 0x00}, 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TunnelFrame::wholeFramesLength(c.bytes), c.whole) << c.what;
}

TEST_F(TunnelFrameParserTest, DispatchTableRoutesEveryType) {
    const Bytes p{1, 2, 3};
    // Each type is also added to its timestamp, so an event shows which frame it came from: 1004
    // is the type 4 frame.
    for (uint32_t type : {1u, 2u, 3u, 4u, 5u, 16u, 17u, 9u})
        append(buffer, frame(type, 1000 + type, p));
    // Eight frames of 16 + 3 bytes make 152. All are consumed, also those that lead to no event.
    EXPECT_EQ(parse(), 8 * (16 + p.size()));
    EXPECT_TRUE(buffer.empty());
    // Five events for eight frames: the ping is only counted, and types 16 and 9 are dropped
    // without an event or a log line.
    std::vector<Event> expected{{"nalu", p, 1001, false},
                                {"config", p, 0, false},
                                {"nalu", p, 1004, true},
                                {"config", p, 0, true},
                                {"status", p, 0, false}};
    EXPECT_EQ(handler.events, expected);
    EXPECT_EQ(counters.naluCount, 2);
    EXPECT_EQ(counters.configCount, 2);
    EXPECT_EQ(counters.pingCount, 1);
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(TunnelFrameParserTest, HEVCFrameKeepsItsTimestamp) {
    buffer = frame(4, 123456, Bytes{0, 0, 0, 1, 0x26});
    parse();
    ASSERT_EQ(handler.events.size(), 1u);
    EXPECT_EQ(handler.events[0], (Event{"nalu", Bytes{0, 0, 0, 1, 0x26}, 123456, true}));
}

TEST_F(TunnelFrameParserTest, FifteenBytesAreLeftUntouched) {
    buffer = frame(3, 0, {});
    // One byte short of a header, so not even a sound magic may be consumed or counted yet.
    buffer.pop_back();
    const Bytes before = buffer;
    EXPECT_EQ(parse(), 0u);
    EXPECT_EQ(buffer, before);
    EXPECT_EQ(counters.pingCount, 0);
}

TEST_F(TunnelFrameParserTest, ZeroLengthFrameIsConsumed) {
    buffer = frame(3, 0, {});
    EXPECT_EQ(parse(), 16u);
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(counters.pingCount, 1);
}

TEST_F(TunnelFrameParserTest, MergedFramesWithPartialThirdResumeWhenTheRestArrives) {
    const Bytes third = frame(1, 7, Bytes(40, 0x33));
    append(buffer, frame(2, 0, Bytes(5, 0x11)));
    append(buffer, frame(1, 5, Bytes(9, 0x22)));
    // Ten bytes hold the magic and type of the third frame but not its length, so they must stay
    // in the buffer unchanged.
    append(buffer, Bytes(third.begin(), third.begin() + 10));
    parse();
    ASSERT_EQ(handler.events.size(), 2u);
    EXPECT_EQ(handler.events[0].kind, "config");
    EXPECT_EQ(handler.events[1], (Event{"nalu", Bytes(9, 0x22), 5, false}));
    EXPECT_EQ(buffer, Bytes(third.begin(), third.begin() + 10));

    append(buffer, Bytes(third.begin() + 10, third.end()));
    parse();
    ASSERT_EQ(handler.events.size(), 3u);
    EXPECT_EQ(handler.events[2], (Event{"nalu", Bytes(40, 0x33), 7, false}));
    EXPECT_TRUE(buffer.empty());
}

TEST_F(TunnelFrameParserTest, FrameSplitAtEveryByteBoundary) {
    const Bytes whole = frame(17, 0, Bytes{'{', '}'});
    // The frame has 18 bytes, so the cuts run from 1 to 17: those up to 15 split the header, 16
    // falls between header and payload, and 17 splits the payload.
    for (size_t cut = 1; cut < whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        handler.events.clear();
        buffer.assign(whole.begin(), whole.begin() + static_cast<long>(cut));
        parse();
        EXPECT_TRUE(handler.events.empty());
        append(buffer, Bytes(whole.begin() + static_cast<long>(cut), whole.end()));
        parse();
        ASSERT_EQ(handler.events.size(), 1u);
        EXPECT_EQ(handler.events[0], (Event{"status", Bytes{'{', '}'}, 0, false}));
        EXPECT_TRUE(buffer.empty());
    }
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(TunnelFrameParserTest, GarbageBeforeFrameLogsOneDesyncLinePerSkippedByte) {
    buffer = {0x01, 0x02, 0x03};
    append(buffer, frame(1, 42, Bytes{9}));
    parse();
    // The four-byte window moves one byte each time: 01 02 03 C0, then 02 03 C0 DE, then 03 C0 DE
    // CA, and the fourth position is the magic. All three skipped bytes have their own line, so no
    // summary follows.
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                "QuorviMac: wire desync (magic=0x010203C0), resyncing",
                                "QuorviMac: wire desync (magic=0x0203C0DE), resyncing",
                                "QuorviMac: wire desync (magic=0x03C0DECA), resyncing",
                            }));
    ASSERT_EQ(handler.events.size(), 1u);
    EXPECT_EQ(handler.events[0], (Event{"nalu", Bytes{9}, 42, false}));
    EXPECT_TRUE(buffer.empty());
}

TEST_F(TunnelFrameParserTest, GarbageWithoutFrameIsSkippedDownToFifteenBytes) {
    buffer = Bytes(20, 0xAB);
    // Skipping stops when fewer than 16 bytes remain, since these might be the start of a header:
    // 20 - 5 = 15.
    EXPECT_EQ(parse(), 5u);
    EXPECT_EQ(buffer.size(), 15u);
    // The first bytes of a resynchronisation are logged, the rest only counted.
    EXPECT_EQ(logs.count("QuorviMac: wire desync (magic=0xABABABAB), resyncing"), 3);
    EXPECT_EQ(logs.lines().size(), 3u);
}

// Garbage spread over many reads costs a few lines, then one when the stream is found again.
TEST_F(TunnelFrameParserTest, ALongResyncLogsItsFirstBytesAndThenOneSummary) {
    // The state of the search must carry over from call to call. If each call started afresh,
    // every read would log three more lines.
    for (int read = 0; read < 100; ++read) {
        append(buffer, Bytes(1000, 0xAB));
        parse();
    }
    append(buffer, frame(1, 7, Bytes{5}));
    parse();
    // 100 reads of 1000 bytes give 100000 skipped bytes: three lines at the start and one summary
    // when the magic is found.
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                "QuorviMac: wire desync (magic=0xABABABAB), resyncing",
                                "QuorviMac: wire desync (magic=0xABABABAB), resyncing",
                                "QuorviMac: wire desync (magic=0xABABABAB), resyncing",
                                "QuorviMac: wire resynced after skipping 100000 bytes",
                            }));
    ASSERT_EQ(handler.events.size(), 1u);
    EXPECT_EQ(counters.resyncBytes, 100000);

    // The next resynchronisation is logged afresh.
    append(buffer, Bytes{0x01});
    append(buffer, frame(1, 8, Bytes{6}));
    parse();
    // A single skipped byte is logged in full and needs no summary, so the four earlier lines
    // become five.
    EXPECT_EQ(logs.count("QuorviMac: wire desync (magic=0x01C0DECA), resyncing"), 1);
    EXPECT_EQ(logs.lines().size(), 5u);
}

TEST_F(TunnelFrameParserTest, ImplausibleLengthSlidesOneByteAndResyncs) {
    // One more than the largest accepted length.
    buffer = header(TunnelFrame::kMagic, 1, 0, 16777217);
    append(buffer, frame(3, 0, {}));
    // The length error drops the first header byte and takes the first of the three log lines,
    // which leaves two for the search. With the other 15 header bytes the summary comes to 16.
    parse();
    // The remaining 15 header bytes are searched byte by byte, then the ping is found.
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                "QuorviMac: implausible frame length 16777217 — resyncing",
                                "QuorviMac: wire desync (magic=0xDECAFE00), resyncing",
                                "QuorviMac: wire desync (magic=0xCAFE0000), resyncing",
                                "QuorviMac: wire resynced after skipping 16 bytes",
                            }));
    EXPECT_EQ(counters.pingCount, 1);
    EXPECT_EQ(counters.naluCount, 0);
    EXPECT_TRUE(buffer.empty());
}

TEST_F(TunnelFrameParserTest, LargestPlausibleLengthIsWaitedFor) {
    // Exactly the limit, so the frame is valid and merely incomplete: the 1016 bytes present are
    // kept without a log line.
    buffer = header(TunnelFrame::kMagic, 4, 1, 16777216);
    append(buffer, Bytes(1000, 0));
    EXPECT_EQ(parse(), 0u);
    EXPECT_EQ(buffer.size(), 1016u);
    EXPECT_TRUE(logs.lines().empty());

    // Resizing keeps the bytes already received and adds the missing ones, as if the rest of the
    // payload had arrived.
    buffer.resize(16 + 16777216, 0x5A);
    parse();
    ASSERT_EQ(handler.events.size(), 1u);
    EXPECT_EQ(handler.events[0].payload.size(), 16777216u);
    EXPECT_TRUE(buffer.empty());
}

TEST_F(TunnelFrameParserTest, CorruptionInsideStreamRecoversAtNextMagic) {
    append(buffer, frame(2, 0, Bytes{1}));
    append(buffer, Bytes{0xC0, 0xDE}); // a torn header
    append(buffer, frame(1, 3, Bytes{2}));
    parse();
    // The torn C0 DE runs into the next frame's C0 DE CA FE, so the windows C0DEC0DE and DEC0DECA
    // are both wrong. Moving on by more than one byte could step over the real magic.
    EXPECT_EQ(logs.countContaining("wire desync"), 2);
    ASSERT_EQ(handler.events.size(), 2u);
    EXPECT_EQ(handler.events[1], (Event{"nalu", Bytes{2}, 3, false}));
}

} // namespace
} // namespace qv::link
