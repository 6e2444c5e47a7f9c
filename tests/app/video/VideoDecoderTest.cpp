#include "app/video/VideoDecoder.h"
#include "app/video/AnnexB.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/log/MemorySink.h"
#include "platform/media/FourCC.h"
#include "tests/support/ManualTimeSource.h"
#include "tools/quorvi-sim/TestPatternEncoder.h"
#include "tools/quorvi-sim/TestPatternPicture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <random>
#include <thread>

namespace qv::video {
namespace {

using namespace std::chrono_literals;
using sim::TestPatternEncoder;
using sim::TestPatternPicture;
using Bytes = std::vector<uint8_t>;

// The waits end as soon as their condition holds, so the full time is spent only when a test is
// failing.
constexpr auto kDeadline = 20s;

// Records what the decoder delivers; can hold the decoder's queue inside didDecodeFrame.
class Recorder : public VideoDecoderDelegate {
public:
    // Holds a share of the buffer, so its pixels can still be compared after later frames have
    // arrived.
    struct Frame {
        std::shared_ptr<media::PixelBuffer> buffer;
        uint32_t timestampMs;
    };

    // The frame is recorded before the hold begins, so a held delivery already counts as received.
    // The wait gives up the mutex while it sleeps, which lets the test thread read the frames and
    // call release(). blockNext_ is cleared on entry, so one request holds one frame.
    void didDecodeFrame(std::shared_ptr<media::PixelBuffer> frame, uint32_t timestampMs) override {
        std::unique_lock lock(mutex_);
        frames_.push_back({std::move(frame), timestampMs});
        changed_.notify_all();
        if (blockNext_) {
            blockNext_ = false;
            blocked_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return !blocked_; });
        }
    }
    // Called through the main queue while the test pumps it, so the counters have no lock. A call
    // from another thread is counted separately, and a test can then fail on it.
    void didChangeSize() override {
        ++sizeChanges;
        if (!dispatch::MainQueue::shared().isCurrent()) ++offMainSizeChanges;
    }

    // The next delivered frame holds the decoder's queue until release().
    void blockNextFrame() {
        // Has to be called before the unit is submitted, or its frame may be delivered before the
        // hold is set.
        std::lock_guard lock(mutex_);
        blockNext_ = true;
    }
    bool waitUntilBlocked() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kDeadline, [&] { return blocked_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        blocked_ = false;
        changed_.notify_all();
    }
    bool waitForFrames(size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kDeadline, [&] { return frames_.size() >= n; });
    }
    // Returns a copy, so the caller can walk through it while the decoder goes on delivering.
    std::vector<Frame> frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    size_t frameCount() const {
        std::lock_guard lock(mutex_);
        return frames_.size();
    }

    int sizeChanges = 0; // main thread
    int offMainSizeChanges = 0;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Frame> frames_;
    bool blockNext_ = false;
    bool blocked_ = false;
};

std::unique_ptr<TestPatternEncoder> makeEncoder(TestPatternEncoder::Options o) {
    auto made = TestPatternEncoder::create(o);
    if (!made) ADD_FAILURE() << made.error();
    return std::move(made).value();
}

std::unique_ptr<TestPatternEncoder> makeEncoder(bool hevc, int w, int h) {
    TestPatternEncoder::Options o;
    o.codec = hevc ? TestPatternEncoder::Codec::hevc : TestPatternEncoder::Codec::h264;
    o.width = w;
    o.height = h;
    // Zero turns periodic key frames off. Later frames then depend on earlier ones, so a lost
    // reference shows up in the picture.
    o.keyframeInterval = 0;
    return makeEncoder(o);
}

// The next access unit; a key frame when asked for (and the first), else not, unless the
// encoder has periodic key frames.
TestPatternEncoder::AccessUnit next(TestPatternEncoder& enc, bool key = false) {
    if (key) enc.requestKeyframe();
    auto r = enc.encodeNext();
    if (!r) ADD_FAILURE() << r.error();
    auto au = std::move(r).value();
    // With periodic key frames the encoder decides by itself, so there is nothing to compare the
    // request with.
    if (enc.options().keyframeInterval == 0) {
        EXPECT_EQ(au.keyframe, key || au.frameIndex == 0);
    }
    return au;
}

// The Annex B units of a message (parameter sets), each with a 4-byte start code.
std::vector<Bytes> units(const Bytes& annexB) {
    std::vector<Bytes> out;
    size_t start = SIZE_MAX;
    for (size_t i = 0; i + 3 <= annexB.size(); ++i)
        if (annexB[i] == 0 && annexB[i + 1] == 0 && annexB[i + 2] == 1) {
            if (start != SIZE_MAX) {
                size_t end = i;
                // The zeros in front of a start code are dropped, which also removes the first
                // byte of a 4-byte code. In 00 00 00 01 A 00 00 00 01 B the second match begins at
                // index 6, end moves back to 5 and the unit is just A. AnnexB::split would keep
                // surplus zeros, so the two are not interchangeable.
                while (end > start && annexB[end - 1] == 0)
                    --end;
                out.emplace_back(annexB.begin() + long(start), annexB.begin() + long(end));
            }
            start = i + 3;
        }
    if (start != SIZE_MAX) out.emplace_back(annexB.begin() + long(start), annexB.end());
    return out;
}

// The reverse of units(): joins chosen units into one message, which lets a test leave out, repeat
// or mix parameter sets.
Bytes message(const std::vector<Bytes>& nalUnits) {
    Bytes out;
    for (const auto& u : nalUnits) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// Draws the source picture again from its index, so no originals have to be stored while the
// decoder runs.
double psnr(const TestPatternEncoder& enc, int64_t frameIndex, const media::PixelBuffer& b) {
    return enc.sourcePicture(frameIndex)
        .psnrOfNV12(b.baseAddressOfPlane(0), int(b.bytesPerRowOfPlane(0)), b.baseAddressOfPlane(1),
                    int(b.bytesPerRowOfPlane(1)));
}

class VideoDecoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        dispatch::MainQueue::shared().becomeMainThread();
        decoder = VideoDecoder::create(time);
        recorder = std::make_shared<Recorder>();
        decoder->setDelegate(recorder);
    }

    // Everything submitted to the decoder so far has run.
    void idle() {
        // An empty task run synchronously returns only after the tasks queued before it. Size
        // updates are posted on to the main queue and still need a pump after this.
        decoder->queue()->sync([] {});
    }

    int readyLines(int w, int h) {
        return logs.count("QuorviMac: decompression session ready " + std::to_string(w) + "x" +
                          std::to_string(h));
    }
    int allReadyLines() { return logs.countContaining("QuorviMac: decompression session ready"); }

    // Decodes one access unit and waits for its picture.
    void decodeAndWait(const TestPatternEncoder::AccessUnit& au, bool hevc) {
        // Taken before the unit is submitted; otherwise a quick delivery would already be in the
        // count and the wait would ask for one frame too many.
        const size_t before = recorder->frameCount();
        decoder->decode(au.bytes, au.timestampMs, hevc);
        ASSERT_TRUE(recorder->waitForFrames(before + 1)) << "frame " << au.frameIndex;
    }

    log::MemorySink logs;
    // The clock of the key-frame requests' spacing: monotonic, moved by the test alone.
    std::shared_ptr<test::ManualTimeSource> time = std::make_shared<test::ManualTimeSource>();
    std::shared_ptr<VideoDecoder> decoder;
    std::shared_ptr<Recorder> recorder;
};

// MARK: - Pictures

struct PictureCase {
    // One stream layout. The fields are used both to set up the encoder and to check that its
    // output has that layout.
    const char* name;
    bool hevc;
    int width, height;
    TestPatternEncoder::StartCodes startCodes;
    bool aud, sei;
    int slices;
    int frames;
};

class VideoDecoderPictureTest : public VideoDecoderTest, public ::testing::WithParamInterface<PictureCase> {};

// The stream really has the features the case names.
void expectLayout(const Bytes& au, const PictureCase& c) {
    const auto nal = AnnexB::split(au);
    ASSERT_FALSE(nal.empty());
    auto type = [&](std::span<const uint8_t> u) { return c.hevc ? (u[0] >> 1) & 0x3F : u[0] & 0x1F; };
    int slices = 0, seis = 0;
    for (auto u : nal) {
        const int t = type(u);
        // HEVC slices have types below 32, while H.264 uses 1 for a non-IDR and 5 for an IDR
        // slice. SEI is type 39 (the prefix form) in HEVC and 6 in H.264.
        if (c.hevc ? t < 32 : (t == 1 || t == 5)) ++slices;
        if (c.hevc ? t == 39 : t == 6) ++seis;
    }
    EXPECT_EQ(slices, c.slices);
    EXPECT_EQ(seis > 0, c.sei);
    // Only the first unit is looked at, since a delimiter (35 in HEVC, 9 in H.264) has to open its
    // access unit.
    EXPECT_EQ(type(nal[0]) == (c.hevc ? 35 : 9), c.aud);
    // The third byte tells the two forms apart: it is 0 in 00 00 00 01 and 1 in 00 00 01. A mixed
    // stream is expected to open with the long form.
    const bool fourFirst = au[2] == 0;
    EXPECT_EQ(fourFirst, c.startCodes != TestPatternEncoder::StartCodes::threeByte);
}

TEST_P(VideoDecoderPictureTest, DecodesToNV12CloseToTheSource) {
    const PictureCase c = GetParam();
    TestPatternEncoder::Options o;
    o.codec = c.hevc ? TestPatternEncoder::Codec::hevc : TestPatternEncoder::Codec::h264;
    o.width = c.width;
    o.height = c.height;
    o.startCodes = c.startCodes;
    o.accessUnitDelimiters = c.aud;
    o.sei = c.sei;
    o.slices = c.slices;
    // Short enough that even the five-frame streams hold a second key frame, at index 4, besides
    // the dependent frames.
    o.keyframeInterval = 4;
    auto enc = makeEncoder(o);

    decoder->handleConfig(enc->parameterSets(), c.hevc);
    // A delivered frame carries only its timestamp, so this leads back to the source picture it
    // must resemble.
    std::map<uint32_t, int64_t> indexOf;
    for (int i = 0; i < c.frames; ++i) {
        auto au = next(*enc, false);
        if (i == 1) expectLayout(au.bytes, c);
        indexOf[au.timestampMs] = au.frameIndex;
        decodeAndWait(au, c.hevc);
    }
    const auto frames = recorder->frames();
    ASSERT_EQ(frames.size(), size_t(c.frames));
    for (const auto& f : frames) {
        ASSERT_TRUE(indexOf.count(f.timestampMs)) << f.timestampMs;
        EXPECT_EQ(f.buffer->pixelFormat(), media::kPixelFormat420v);
        EXPECT_TRUE(f.buffer->isIOSurfaceBacked());
        EXPECT_EQ(f.buffer->width(), c.width);
        EXPECT_EQ(f.buffer->height(), c.height);
        EXPECT_GE(psnr(*enc, indexOf[f.timestampMs], *f.buffer), 35.0)
            << "frame at " << f.timestampMs << " ms";
        // The frame number is drawn into the picture itself. Reading it back shows that the
        // picture belongs to its timestamp, which a similarity value alone might miss when
        // neighbouring frames look alike.
        EXPECT_EQ(TestPatternPicture::readFrameCode(f.buffer->baseAddressOfPlane(0),
                                                    int(f.buffer->bytesPerRowOfPlane(0)), c.width, c.height),
                  uint32_t(indexOf[f.timestampMs]));
    }
    EXPECT_EQ(decoder->decodedCount(), c.frames);
    EXPECT_EQ(decoder->decodeErrorCount(), 0);
    EXPECT_EQ(readyLines(c.width, c.height), 1);

    // The size is published on the main queue, so it may lag behind the pictures and has to be
    // pumped for.
    ASSERT_TRUE(
        dispatch::MainQueue::shared().pumpUntil([&] { return decoder->width() == c.width; }, kDeadline));
    EXPECT_EQ(decoder->height(), c.height);
    EXPECT_EQ(recorder->sizeChanges, 1);
    EXPECT_EQ(recorder->offMainSizeChanges, 0);
}

using SC = TestPatternEncoder::StartCodes;
// 1366 is no multiple of 16 (85 × 16 = 1360), so the coded picture is wider than the shown one and
// the decoder has to report the cropped width.
INSTANTIATE_TEST_SUITE_P(
    Streams, VideoDecoderPictureTest,
    ::testing::Values(
        PictureCase{"H264_4byte", false, 320, 240, SC::fourByte, false, false, 1, 10},
        PictureCase{"H264_3byte_AUD_SEI_4slices", false, 320, 240, SC::threeByte, true, true, 4, 10},
        PictureCase{"H264_mixed_1366x768", false, 1366, 768, SC::mixed, true, false, 2, 5},
        PictureCase{"HEVC_4byte", true, 320, 240, SC::fourByte, false, false, 1, 10},
        PictureCase{"HEVC_3byte_AUD_SEI_3slices", true, 320, 240, SC::threeByte, true, true, 3, 10},
        PictureCase{"HEVC_mixed_1366x768", true, 1366, 768, SC::mixed, false, true, 1, 5}),
    [](const auto& info) { return std::string(info.param.name); });

// MARK: - Configuration

// Repeats build nothing; incomplete configurations are refused with their line and leave the
// running session alone, so the P-frames that follow still decode against its references.
TEST_F(VideoDecoderTest, ConfigurationRepeatsAndIncompleteOnesKeepTheSession) {
    auto a = makeEncoder(false, 320, 240);
    auto h = makeEncoder(true, 256, 144);
    const auto aUnits = units(a->parameterSets()); // SPS, PPS
    const auto hUnits = units(h->parameterSets()); // VPS, SPS, PPS

    decoder->handleConfig(a->parameterSets(), false);
    decoder->handleConfig(a->parameterSets(), false);
    for (int i = 0; i < 3; ++i)
        decodeAndWait(next(*a), false);

    decoder->handleConfig(message({aUnits[0]}), false);           // no PPS
    decoder->handleConfig(message({hUnits[1], hUnits[2]}), true); // HEVC without VPS
    decoder->handleConfig(message({hUnits[0]}), true);            // HEVC with VPS only
    // The same H.264 sets inside another message (with HEVC units the H.264 reading ignores).
    decoder->handleConfig(message({hUnits[0], aUnits[0], hUnits[1], aUnits[1], hUnits[2]}), false);
    for (int i = 0; i < 3; ++i) {
        auto au = next(*a);
        decodeAndWait(au, false);
        // These frames build on pictures decoded before the refused messages, so a rebuilt session
        // could not reach this quality.
        EXPECT_GE(psnr(*a, au.frameIndex, *recorder->frames().back().buffer), 35.0);
    }
    // The two come from the H.264 message without a PPS and from the HEVC message with only a VPS.
    // The HEVC message with SPS and PPS but no VPS gets the other line.
    EXPECT_EQ(logs.count("QuorviMac: config missing SPS/PPS"), 2);
    EXPECT_EQ(logs.count("QuorviMac: HEVC config missing VPS"), 1);
    EXPECT_EQ(allReadyLines(), 1);
    EXPECT_EQ(readyLines(320, 240), 1);
    EXPECT_EQ(decoder->decodeErrorCount(), 0);
}

// The codec flag chooses which sets a message yields; switching it rebuilds the session.
TEST_F(VideoDecoderTest, CodecFlagSwitchRebuilds) {
    auto a = makeEncoder(false, 320, 240);
    auto h = makeEncoder(true, 256, 144);
    const auto aUnits = units(a->parameterSets());
    const auto hUnits = units(h->parameterSets());
    // Holds complete sets for both codecs, so the flag alone decides which of them is used.
    const Bytes both = message({aUnits[0], aUnits[1], hUnits[0], hUnits[1], hUnits[2]});

    decoder->handleConfig(both, false);
    decodeAndWait(next(*a), false);
    decoder->handleConfig(both, true);
    decodeAndWait(next(*h), true);
    decoder->handleConfig(both, true); // repeat: nothing
    decodeAndWait(next(*h), true);
    decoder->handleConfig(both, false);
    // The rebuilt session has no references left from the first H.264 stretch, so decoding must
    // restart with a key frame.
    decodeAndWait(next(*a, true), false);
    idle();
    // Two H.264 sessions and one HEVC session: the repeated HEVC message added none. The size goes
    // 320, 256, 320, which makes the three changes awaited below.
    EXPECT_EQ(readyLines(320, 240), 2);
    EXPECT_EQ(readyLines(256, 144), 1);
    const auto frames = recorder->frames();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[1].buffer->width(), 256);
    EXPECT_EQ(frames[3].buffer->width(), 320);
    ASSERT_TRUE(
        dispatch::MainQueue::shared().pumpUntil([&] { return recorder->sizeChanges == 3; }, kDeadline));
    EXPECT_EQ(decoder->width(), 320);
}

TEST_F(VideoDecoderTest, SecondSpsOfAMessageWins) {
    auto big = makeEncoder(false, 320, 240);
    auto small = makeEncoder(false, 160, 120);
    const auto bigUnits = units(big->parameterSets());
    const auto smallUnits = units(small->parameterSets());
    // The large SPS comes first and is replaced by the small one, which matches the PPS behind it.
    // Had a session been built for each SPS, the total of ready lines would be more than one.
    decoder->handleConfig(message({bigUnits[0], smallUnits[0], smallUnits[1]}), false);
    decodeAndWait(next(*small), false);
    EXPECT_EQ(readyLines(160, 120), 1);
    EXPECT_EQ(allReadyLines(), 1);
}

TEST_F(VideoDecoderTest, RefusedFormatDescriptionLeavesNoSession) {
    // The first bytes have the right types, 7 and 8, so these pass as parameter sets and are
    // refused only when the format description is built from their contents.
    const Bytes junkSps{0x67, 0xFF, 0xFF, 0xFF, 0xFF};
    const Bytes junkPps{0x68, 0xCE, 0x3C, 0x80};
    decoder->handleConfig(message({junkSps, junkPps}), false);
    decoder->handleConfig(message({{0x40, 0x01, 0xFF}, {0x42, 0x01, 0xFF}, {0x44, 0x01, 0xFF}}), true);
    decoder->decode({0, 0, 0, 1, 0x65, 0x88, 0x84}, 0, false);
    idle();
    EXPECT_EQ(logs.count("QuorviMac: H.264 format description failed (-12710)"), 1);
    EXPECT_EQ(logs.count("QuorviMac: HEVC format description failed (-12710)"), 1);
    // Refused configurations do not count as drops; the one drop is the access unit that found no
    // session.
    EXPECT_EQ(decoder->noSessionDrops(), 1);

    // A good configuration afterwards decodes.
    auto a = makeEncoder(false, 160, 120);
    decoder->handleConfig(a->parameterSets(), false);
    decodeAndWait(next(*a), false);
}

// MARK: - Reset and counters

TEST_F(VideoDecoderTest, UnconfiguredAndResetDecoderCountsNoSessionDrops) {
    auto a = makeEncoder(false, 320, 240);
    // Made once and submitted several times. As a key frame it needs no earlier picture, so it can
    // open any session built from the same parameter sets.
    auto first = next(*a);
    decoder->decode(first.bytes, first.timestampMs, false);
    idle();
    EXPECT_EQ(decoder->noSessionDrops(), 1);

    decoder->handleConfig(a->parameterSets(), false);
    decodeAndWait(first, false);
    ASSERT_TRUE(dispatch::MainQueue::shared().pumpUntil([&] { return decoder->width() == 320; }, kDeadline));
    EXPECT_EQ(recorder->sizeChanges, 1);

    // Units of 3 bytes or without a start code are neither decoded nor counted.
    decoder->decode({0, 0, 1}, 5, false);
    // Five bytes are long enough, but without a start code no unit is found in them.
    decoder->decode({0x65, 0x88, 0x84, 0x00, 0x21}, 6, false);
    idle();
    EXPECT_EQ(decoder->decodedCount(), 1);
    EXPECT_EQ(decoder->decodeErrorCount(), 0);
    EXPECT_EQ(decoder->noSessionDrops(), 1);

    decoder->reset();
    idle();
    ASSERT_TRUE(dispatch::MainQueue::shared().pumpUntil([&] { return decoder->width() == 0; }, kDeadline));
    EXPECT_EQ(decoder->height(), 0);
    EXPECT_EQ(recorder->sizeChanges, 1); // no notification for the reset
    decoder->decode(first.bytes, first.timestampMs, false);
    idle();
    // Reset does not clear the counters: this drop adds to the one from before the configuration,
    // and decodedCount likewise ends at 2.
    EXPECT_EQ(decoder->noSessionDrops(), 2);

    // The same configuration again builds a new session and reports the size anew.
    decoder->handleConfig(a->parameterSets(), false);
    decodeAndWait(first, false);
    // Reset also forgets the parameter sets. If they were still remembered, the same message would
    // pass for a repeat and build nothing.
    EXPECT_EQ(readyLines(320, 240), 2);
    ASSERT_TRUE(
        dispatch::MainQueue::shared().pumpUntil([&] { return recorder->sizeChanges == 2; }, kDeadline));
    EXPECT_EQ(decoder->decodedCount(), 2);
}

TEST_F(VideoDecoderTest, UnitsOfAResetStreamStillWaitingAreNeitherDecodedNorDelivered) {
    auto a = makeEncoder(false, 160, 120);
    decoder->handleConfig(a->parameterSets(), false);
    // The queue is stopped inside the first delivery, so the three units that follow are certain
    // to be still waiting when reset is called.
    recorder->blockNextFrame();
    auto key = next(*a, true);
    decoder->decode(key.bytes, key.timestampMs, false);
    ASSERT_TRUE(recorder->waitUntilBlocked()); // unit 0 is being delivered
    for (int i = 1; i < 4; ++i) {
        auto au = next(*a);
        decoder->decode(au.bytes, au.timestampMs, false);
    }
    decoder->reset(); // the link went away with three units still waiting
    recorder->release();
    idle();
    EXPECT_EQ(recorder->frameCount(), 1u);
    EXPECT_EQ(decoder->decodedCount(), 1);
    // The waiting units are discarded as part of the ended stream. They do not count as units
    // without a session, and pendingFrames still has to come back to 0.
    EXPECT_EQ(decoder->noSessionDrops(), 0);
    EXPECT_EQ(decoder->pendingFrames(), 0);

    // The next stream decodes as usual.
    auto b = makeEncoder(false, 160, 120);
    decoder->handleConfig(b->parameterSets(), false);
    decodeAndWait(next(*b, true), false);
    EXPECT_EQ(recorder->frameCount(), 2u);
}

// MARK: - Back-pressure

TEST_F(VideoDecoderTest, FallingBehindDropsToTheNextKeyFrameAndAsksTwiceASecondAtMost) {
    auto a = makeEncoder(false, 160, 120);
    std::vector<std::thread::id> requestThreads;
    decoder->onKeyframeNeeded = [&] { requestThreads.push_back(std::this_thread::get_id()); };
    decoder->handleConfig(a->parameterSets(), false);
    const std::string behind8 = "QuorviMac: decoder behind (8 pending) — dropping to next IDR";
    auto feed = [&](bool key) {
        auto au = next(*a, key);
        decoder->decode(au.bytes, au.timestampMs, false);
    };

    recorder->blockNextFrame();
    feed(true);
    ASSERT_TRUE(recorder->waitUntilBlocked()); // the queue is busy with unit 0
    for (int i = 1; i < 8; ++i)
        feed(false);
    EXPECT_EQ(decoder->pendingFrames(), 8);
    EXPECT_EQ(decoder->backpressureDrops(), 0);

    // Ten drops within 0.3 s: one line, one request.
    for (int i = 0; i < 10; ++i) {
        if (i > 0) time->advance(30ms);
        feed(false);
    }
    EXPECT_EQ(decoder->backpressureDrops(), 10);
    EXPECT_EQ(logs.count(behind8), 1);
    EXPECT_EQ(requestThreads.size(), 1u);
    EXPECT_TRUE(decoder->awaitingIDR());
    // 0.6 s after the request on the decoder's clock (the wall clock plays no part, so
    // setting it back cannot hold requests off): another one.
    time->advance(330ms);
    feed(false);
    EXPECT_EQ(requestThreads.size(), 2u);
    for (auto id : requestThreads)
        EXPECT_EQ(id, std::this_thread::get_id());

    // A key frame with 8 pending ends the burst; the next non-key unit starts a new one.
    feed(true);
    EXPECT_FALSE(decoder->awaitingIDR());
    EXPECT_EQ(decoder->pendingFrames(), 9);
    feed(false);
    EXPECT_EQ(logs.count("QuorviMac: decoder behind (9 pending) — dropping to next IDR"), 1);
    EXPECT_EQ(requestThreads.size(), 2u); // too soon after the last request

    // Key frames are accepted up to 15 pending, dropped from 16 on.
    while (decoder->pendingFrames() < 16)
        feed(true);
    EXPECT_FALSE(decoder->awaitingIDR());
    const auto drops = decoder->backpressureDrops();
    feed(true);
    EXPECT_EQ(decoder->backpressureDrops(), drops + 1);
    EXPECT_TRUE(decoder->awaitingIDR());
    EXPECT_EQ(logs.count("QuorviMac: decoder behind (16 pending) — dropping to next IDR"), 1);

    recorder->release();
    idle();
    EXPECT_EQ(decoder->pendingFrames(), 0);
    EXPECT_EQ(decoder->noSessionDrops(), 0);
    // Dropping continues until a key frame, now accepted with the queue free.
    feed(false);
    EXPECT_EQ(decoder->backpressureDrops(), drops + 2);
    feed(true);
    EXPECT_FALSE(decoder->awaitingIDR());
    idle();
}

// A decoder that falls behind (share 0: at once) asks the phone for a key frame, takes frame
// threads there and loses no picture across the change: every picture of a real encoded
// stream arrives once, in order, unspoilt, and no access unit is dropped meanwhile.
TEST_F(VideoDecoderTest, SwitchingToFrameThreadsLosesNoPicture) {
    decoder = VideoDecoder::create({}, {0.0, 2});
    decoder->setDelegate(recorder);
    TestPatternEncoder::Options o;
    o.width = 192;
    o.height = 108;
    o.keyframeInterval = 0; // key frames only when asked for, as a phone sends them
    auto enc = TestPatternEncoder::create(o).value();
    std::atomic<int> requests{0};
    decoder->onKeyframeNeeded = [&] {
        ++requests;
        enc->requestKeyframe();
    };
    decoder->handleConfig(enc->parameterSets(), false);
    constexpr int kFrames = 80;
    for (int i = 0; i < kFrames; ++i) {
        auto au = enc->encodeNext().value();
        decoder->decode(au.bytes, au.timestampMs, false);
        idle(); // the queue's state reaches decode() before the next unit, as at 60 fps
    }
    EXPECT_EQ(requests.load(), 1) << "one key frame asked for, for the switch";
    EXPECT_EQ(logs.count("QuorviMac: decoder now on 2 frame threads"), 1);
    EXPECT_EQ(decoder->backpressureDrops(), 0);
    // Frame threads hold the last picture until the next access unit comes.
    const auto frames = recorder->frames();
    ASSERT_GE(frames.size(), size_t(kFrames - 1));
    for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(frames[i].timestampMs, uint32_t(i * 1000 / 30)) << "picture " << i << ": in order, none lost";
        EXPECT_GE(psnr(*enc, int64_t(i), *frames[i].buffer), 35.0) << "picture " << i;
    }
}

// Dropping to the next key frame is the last resort: while more threads are on their way or
// have just come, access units wait (up to 90) instead of being dropped at 8.
TEST_F(VideoDecoderTest, WhileMoreThreadsCatchUpUnitsWaitInsteadOfDropping) {
    decoder = VideoDecoder::create({}, {0.0, 2});
    decoder->setDelegate(recorder);
    TestPatternEncoder::Options o;
    o.width = 192;
    o.height = 108;
    o.keyframeInterval = 0;
    auto enc = TestPatternEncoder::create(o).value();
    decoder->onKeyframeNeeded = [&] { enc->requestKeyframe(); };
    decoder->handleConfig(enc->parameterSets(), false);
    auto feed = [&] {
        auto au = enc->encodeNext().value();
        decoder->decode(au.bytes, au.timestampMs, false);
    };
    for (int i = 0; i < 16; ++i) {
        feed();
        idle();
    }
    ASSERT_TRUE(decoder->catchingUp());
    recorder->blockNextFrame();
    feed();
    ASSERT_TRUE(recorder->waitUntilBlocked());
    for (int i = 0; i < 40; ++i)
        feed();
    EXPECT_GE(decoder->pendingFrames(), 40);
    EXPECT_EQ(decoder->backpressureDrops(), 0);
    EXPECT_EQ(logs.countContaining("dropping to next IDR"), 0);
    recorder->release();
    idle();
    const auto frames = recorder->frames();
    ASSERT_GE(frames.size(), size_t(16 + 1 + 40 - 1));
    for (size_t i = 0; i < frames.size(); ++i)
        ASSERT_EQ(frames[i].timestampMs, uint32_t(i * 1000 / 30)) << "picture " << i;
}

// MARK: - Errors

TEST_F(VideoDecoderTest, CorruptAccessUnitsAreCountedAndLoggedOnTheFirstOfEachThirty) {
    for (bool hevc : {false, true}) {
        SCOPED_TRACE(hevc ? "HEVC" : "H.264");
        logs.clear();
        // A new decoder for each codec starts the error count at zero, on which the expected log
        // numbers depend.
        decoder = VideoDecoder::create();
        decoder->setDelegate(recorder);
        auto enc = makeEncoder(hevc, 160, 96);
        decoder->handleConfig(enc->parameterSets(), hevc);
        for (int i = 0; i < 3; ++i)
            decodeAndWait(next(*enc), hevc);

        // Fixed seeds give the same junk bytes on each run.
        std::mt19937 rng(hevc ? 11 : 5);
        // Logging falls on errors 1, 31 and 61, so 65 errors are enough to see three lines. The
        // limit of 600 units ends the loop if the decoder accepts too much of the junk.
        for (int n = 0; n < 600 && decoder->decodeErrorCount() < 65; ++n) {
            Bytes junk{0, 0, 0, 1};
            if (hevc)
                junk.insert(junk.end(), {0x02, 0x01}); // TRAIL_R slice
            else
                junk.push_back(0x41); // non-IDR slice
            const size_t length = 1 + rng() % 400;
            for (size_t k = 0; k < length; ++k)
                junk.push_back(uint8_t(rng()));
            if (n % 7 == 0) { // a real unit with damaged slice data
                junk = next(*enc).bytes;
                // The first 12 bytes are left alone so that the unit keeps its start code and
                // type. The value XORed in lies between 1 and 255, so each step really changes the
                // byte it hits.
                for (int k = 0; k < 30; ++k)
                    junk[12 + rng() % (junk.size() - 12)] ^= uint8_t(1 + rng() % 255);
            }
            decoder->decode(junk, uint32_t(1000 + n), hevc);
            // Emptying the queue after each unit keeps the pending count low, so units fail in the
            // decoder and are not dropped by back-pressure.
            idle();
        }
        const int64_t errors = decoder->decodeErrorCount();
        ASSERT_GE(errors, 61);
        std::vector<int64_t> logged;
        for (const auto& line : logs.lines()) {
            const auto at = line.find(") count=");
            if (at == std::string::npos) continue;
            EXPECT_TRUE(line.rfind("QuorviMac: decode error (", 0) == 0 ||
                        line.rfind("QuorviMac: VTDecompressionSessionDecodeFrame failed (", 0) == 0)
                << line;
            // The marker is 8 characters long, so the number begins 8 places after it.
            logged.push_back(std::stoll(line.substr(at + 8)));
        }
        std::vector<int64_t> expected;
        // With 65 errors this gives 1, 31 and 61.
        for (int64_t c = 1; c <= errors; c += 30)
            expected.push_back(c);
        EXPECT_EQ(logged, expected);

        // The session survives: a key frame decodes.
        const size_t before = recorder->frameCount();
        decodeAndWait(next(*enc, true), hevc);
        // nextFrameIndex() has already moved past the key frame just encoded, hence the minus one.
        // Its picture sits at index before, the count taken ahead of decoding.
        EXPECT_GE(psnr(*enc, enc->nextFrameIndex() - 1, *recorder->frames()[before].buffer), 35.0);
    }
}

// MARK: - Lifetime

TEST_F(VideoDecoderTest, DecoderReleasedWhileItsQueueWorksEndsCleanly) {
    auto a = makeEncoder(false, 160, 120);
    decoder->handleConfig(a->parameterSets(), false);
    // Holding the delivery keeps one task running on the queue while the test lets go of the
    // decoder.
    recorder->blockNextFrame();
    decoder->decode(next(*a).bytes, 0, false);
    ASSERT_TRUE(recorder->waitUntilBlocked());
    for (int i = 1; i < 5; ++i)
        decoder->decode(next(*a).bytes, uint32_t(i * 33), false);
    decoder->reset();
    std::weak_ptr<VideoDecoder> weak = decoder;
    decoder.reset(); // the running task holds the last reference now
    // Still alive although the fixture has let go, because the task stopped in the delegate is
    // using it.
    EXPECT_FALSE(weak.expired());
    recorder->release();
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    // The last reference is dropped on the queue's thread some time after release(). idle() cannot
    // be used for the wait, since the fixture no longer has a decoder.
    while (!weak.expired() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(recorder->frameCount(), 1u); // later units were not decoded for a gone decoder
    dispatch::MainQueue::shared().pump();  // size updates for the gone decoder do nothing
}

TEST_F(VideoDecoderTest, GoneDelegateReceivesNothing) {
    auto a = makeEncoder(true, 128, 96);
    decoder->handleConfig(a->parameterSets(), true);
    // Drops the fixture's reference to the delegate while units are still to come. Decoding and
    // counting must go on without a receiver.
    recorder.reset();
    for (int i = 0; i < 3; ++i)
        decoder->decode(next(*a).bytes, uint32_t(i), true);
    idle();
    EXPECT_EQ(decoder->decodedCount(), 3);
    dispatch::MainQueue::shared().pump();
}

} // namespace
} // namespace qv::video
