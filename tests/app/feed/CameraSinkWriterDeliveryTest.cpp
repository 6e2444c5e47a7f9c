// Frames into the sink: conforming, a full sink queue, and the frame hold on link loss,
// against a camera extension served over a real socket in this process.

#include "tests/app/feed/FeedTestBed.h"
#include "tests/support/EnvScope.h"
#include "tests/support/Eventually.h"

#include <algorithm>
#include <regex>

namespace qv::feed::test {
namespace {

using State = CameraSinkWriter::State;

class CameraSinkWriterDeliveryTest : public FeedTestBed {
protected:
    std::shared_ptr<CameraSinkWriter> streamingWriter(std::chrono::milliseconds consumeDelay = 0ms,
                                                      std::shared_ptr<dispatch::TimeSource> time = nullptr) {
        camera = addPhoneCamera(consumeDelay);
        auto w = makeWriter(kPhoneUID, "Desk", std::move(time));
        w->start();
        EXPECT_TRUE(waitForState(w, State::connected()));
        // The state is connected before the connect sequence has armed its retry timer, and a
        // first picture may reach the extension from the pushing thread before that: let it end.
        w->queue()->sync([] {});
        return w;
    }

    // The first logged line that matches `pattern` entirely, with its groups.
    std::optional<std::smatch> waitForMatch(const std::string& pattern, std::chrono::milliseconds timeout) {
        const std::regex re(pattern);
        std::optional<std::smatch> found;
        logs.waitFor(
            [&](const auto& records) {
                for (const auto& r : records) {
                    matched = r.line;
                    std::smatch m;
                    if (std::regex_match(matched, m, re)) {
                        found = m;
                        return true;
                    }
                }
                return false;
            },
            timeout);
        return found;
    }

    // Moves the writer's clock one hold repeat at a time until the hold ends, each repeat taken
    // by the extension before the next, and returns how many repeats were sent (at most `maxRepeats`).
    int stepThroughHold(CameraSinkWriter& writer, int firstConsumed, int maxRepeats) {
        int held = 0;
        for (;;) {
            // The due repeat (or the hold's end) reaches the writer's queue from the clock's work.
            const bool progressed = qv::test::eventually(
                [&] { return logs.countContaining("frame hold ended") > 0 || writer.heldFramesSent() > held; }, 5s);
            EXPECT_TRUE(progressed) << held << " repeats, then nothing";
            writer.queue()->sync([] {});
            if (!progressed || logs.countContaining("frame hold ended") > 0) return held;
            ++held;
            EXPECT_EQ(writer.heldFramesSent(), held);
            EXPECT_TRUE(extension->log()->waitForPrefix(
                "consumed Quorvi " + std::to_string(firstConsumed + held) + " ", 5s));
            if (held == maxRepeats) return held;
            manualTime->advance(CameraSinkWriter::kHoldRepeatInterval);
        }
    }

    // Copies another buffer queue for the camera's sink, which retires the writer's; the
    // copy is kept so that the sink stays with it.
    bool retireTheWritersQueue() {
        camera::CMIOStreamID sink = 0;
        for (auto device :
             hardware->objectList(camera::kCMIOObjectSystemObject, camera::kCMIOHardwarePropertyDevices))
            for (auto stream : hardware->objectList(device, camera::kCMIODevicePropertyStreams))
                if (hardware->text(stream, camera::kCMIOObjectPropertyName) == "Quorvi Sink") sink = stream;
        return hardware->streamCopyBufferQueue(sink, nullptr, &otherQueue) == 0;
    }
    // Waits until the extension consumed a 320x240 picture of this luma.
    bool waitForConsumedLuma(int luma) {
        const std::string tail = " 320x240 " + std::to_string(luma);
        return extension->log()->waitFor(
            [&](const auto& lines) {
                return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
                    return l.starts_with("consumed Quorvi ") && l.ends_with(tail);
                });
            },
            5s);
    }
    std::shared_ptr<TestCameraDevice> camera;
    std::shared_ptr<camera::StreamBufferQueue> otherQueue;
    std::string matched; // keeps the text a returned match refers to
};

TEST_F(CameraSinkWriterDeliveryTest, UnsuitableFramesAreLetterboxedSuitableOnesPassUntouched) {
    auto writer = streamingWriter();
    // 4:3 picture on the heap: copied into 1920 × 1080 with black side bars.
    auto heap = media::PixelBuffer::create(640, 480, media::kPixelFormat420v, false).value();
    std::memset(heap->baseAddressOfPlane(0), 200, heap->bytesPerRowOfPlane(0) * 480);
    std::memset(heap->baseAddressOfPlane(1), 128, heap->bytesPerRowOfPlane(1) * 240);
    // Scaling is the writer's queue's work, never the pushing thread's, idle writer or not:
    // with the queue kept busy, the push leaves the picture in the slot.
    writer->queue()->sync([&] {
        writer->push(heap, 1000);
        EXPECT_EQ(writer->sentFrames(), 0);
    });
    ASSERT_TRUE(extension->log()->waitForLine("consumed Quorvi 1 1920x1080 16", 5s));
    EXPECT_EQ(logs.count("QuorviMac: conforming 640x480 (420v=true IOSurface=false) -> 1920x1080 for the "
                         "virtual camera"),
              1);

    // A '420v' picture in shared memory is sent as it is, tagged BT.709.
    auto pool = camera::test::makePool(1280, 720);
    auto shared = frame(*pool, 99);
    writer->push(shared, 1033);
    ASSERT_TRUE(extension->log()->waitForLine("consumed Quorvi 2 1280x720 99", 5s));
    for (auto key : {media::attachment::colorPrimaries, media::attachment::transferFunction,
                     media::attachment::yCbCrMatrix})
        EXPECT_EQ(shared->attachmentString(key), std::string(media::attachment::itu_R_709_2)) << key;
    writer->queue()->sync([] {}); // the counters are updated after the send
    EXPECT_EQ(logs.countContaining("QuorviMac: conforming"), 1);
    EXPECT_EQ(writer->sentFrames(), 2);
    EXPECT_EQ(writer->conformFailures(), 0);
}

TEST_F(CameraSinkWriterDeliveryTest, AFullSinkQueueDropsLiveFramesLogsThemThrottledAndHoldsNoMemory) {
    auto writer = streamingWriter(60s); // the extension never gets round to consuming
    auto pool = camera::test::makePool(320, 240);
    for (int i = 0; i < 8 + 61; ++i) {
        pushAndSettle(*writer, frame(*pool, uint8_t(i)), uint32_t(1000 + 33 * i));
        // The sink's 8, the last frame kept for a hold, and the one in hand at most.
        ASSERT_LE(pool->buffersInUse(), 10);
    }
    EXPECT_EQ(writer->sentFrames(), 8);
    EXPECT_EQ(writer->droppedFrames(), 61);
    EXPECT_EQ(logs.count("QuorviMac: sink queue full \u2014 dropped 1 frames (no camera app consuming?)"), 1);
    EXPECT_EQ(logs.count("QuorviMac: sink queue full \u2014 dropped 61 frames (no camera app consuming?)"),
              1);
    EXPECT_EQ(logs.countContaining("sink queue full"), 2);
    EXPECT_EQ(pool->buffersInUse(), 9);

    // Held frames meeting the full queue are neither counted nor logged.
    writer->linkDropped();
    ASSERT_TRUE(waitForMatch("QuorviMac: frame hold ended \\(0 held frames\\): expired after .*", 5s));
    EXPECT_EQ(writer->droppedFrames(), 61);
    EXPECT_EQ(writer->heldFramesSent(), 0);
    EXPECT_EQ(logs.countContaining("sink queue full"), 2);

    // A new stream start counts from zero again; superseded and failed frames are never reset.
    extension->removeDevice("Quorvi");
    ASSERT_TRUE(waitForState(writer, State::connecting()));
    addPhoneCamera();
    ASSERT_TRUE(waitForState(writer, State::connected()));
    EXPECT_EQ(writer->droppedFrames(), 0);
    EXPECT_EQ(writer->sentFrames(), 0);
}

TEST_F(CameraSinkWriterDeliveryTest, AnIdleWriterSendsOnThePushingThreadABusyOneOnlyTheNewestFrame) {
    auto writer = streamingWriter(0ms, manualTime); // held repeats only when the test moves the clock
    auto pool = camera::test::makePool(320, 240);
    writer->push(frame(*pool, 1), 1000);
    EXPECT_EQ(writer->sentFrames(), 1) << "an idle writer sends before push returns";
    ASSERT_TRUE(extension->log()->waitForLine("consumed Quorvi 1 320x240 1", 5s));

    // Holding, the writer takes frames on its queue; while the queue is busy both pushes land
    // in the slot, and its drain sends the newest.
    writer->linkDropped();
    ASSERT_TRUE(logs.waitForContaining("holding last frame", 5s));
    writer->queue()->sync([&] {
        writer->push(frame(*pool, 2), 1033);
        writer->push(frame(*pool, 3), 1066);
    });
    ASSERT_TRUE(waitForConsumedLuma(3));
    writer->queue()->sync([] {});
    EXPECT_EQ(writer->supersededFrames(), 1);
    EXPECT_EQ(writer->sentFrames(), 2);
    EXPECT_EQ(logs.countContaining("live frames resumed"), 1);
    const auto lines = extension->log()->lines(); // frame 2 was replaced in the slot, never sent
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& l) { return l.ends_with(" 320x240 2"); }));
}

TEST_F(CameraSinkWriterDeliveryTest, ALinkDropWithoutAFrameHasNothingToHold) {
    auto writer = streamingWriter();
    writer->linkDropped();
    EXPECT_TRUE(logs.waitForLine("QuorviMac: link dropped \u2014 no frame to hold", 5s));
}

TEST_F(CameraSinkWriterDeliveryTest, TheLastFrameIsRepeatedThirtyTimesASecondUntilTheHoldExpires) {
    auto writer = streamingWriter(0ms, manualTime); // a hold of 150 ms here
    auto pool = camera::test::makePool(320, 240);
    writer->push(frame(*pool, 42), 1000);
    ASSERT_TRUE(extension->log()->waitForLine("consumed Quorvi 1 320x240 42", 5s));
    const size_t timers = manualTime->pending(); // the retry timer's

    writer->linkDropped();
    ASSERT_TRUE(logs.waitForLine(
        "QuorviMac: link dropped \u2014 holding last frame on virtual camera (up to 3.0s)", 5s));
    writer->linkDropped(); // already holding: nothing new
    // Repeats at 0, 1/30, 2/30, 3/30 and 4/30 s; the tick at 5/30 s is past the hold.
    const int held = stepThroughHold(*writer, 1, 10);
    EXPECT_EQ(held, 5);
    EXPECT_EQ(logs.count("QuorviMac: frame hold ended (5 held frames): expired after 0.2s with no live frames "
                         "\u2014 extension slate takes over"),
              1)
        << testing::PrintToString(logs.lines());
    EXPECT_EQ(logs.countContaining("holding last frame"), 1);
    // Each repeat reached the extension as a frame of its own, and no more are due.
    EXPECT_EQ(manualTime->pending(), timers);
    EXPECT_EQ(extension->log()->countPrefix("consumed Quorvi "), 1 + held);

    // The held frame was dropped with the hold.
    writer->linkDropped();
    EXPECT_TRUE(logs.waitForLine("QuorviMac: link dropped \u2014 no frame to hold", 5s));
}

TEST_F(CameraSinkWriterDeliveryTest, LiveFramesEndTheHoldAndSayHowLongItLasted) {
    qv::test::TimeScaleScope realLength(1); // the whole 3 s hold
    auto writer = streamingWriter(0ms, manualTime);
    auto pool = camera::test::makePool(320, 240);
    writer->push(frame(*pool, 42), 1000);
    ASSERT_TRUE(extension->log()->waitForLine("consumed Quorvi 1 320x240 42", 5s));
    const size_t timers = manualTime->pending(); // the retry timer's
    writer->linkDropped();
    // Repeats at 0 to 10/30 s; a live frame at 1/3 s.
    ASSERT_EQ(stepThroughHold(*writer, 1, 11), 11);
    writer->push(frame(*pool, 43), 1600);
    ASSERT_TRUE(logs.waitForLine("QuorviMac: frame hold ended (11 held frames): live frames resumed after 333 ms",
                                 5s))
        << testing::PrintToString(logs.lines());
    ASSERT_TRUE(extension->log()->waitForLine("consumed Quorvi 13 320x240 43", 5s));
    writer->queue()->sync([] {}); // the counters are updated after the send
    EXPECT_EQ(manualTime->pending(), timers); // the hold's repeats stopped
    EXPECT_EQ(logs.countContaining("expired after"), 0);
    EXPECT_EQ(writer->sentFrames(), 2);
    EXPECT_EQ(writer->heldFramesSent(), 11);
}

TEST_F(CameraSinkWriterDeliveryTest, ARefusedEnqueueOnThePushingThreadReconnectsThroughTheQueue) {
    auto writer = streamingWriter();
    auto pool = camera::test::makePool(320, 240);
    writer->push(frame(*pool, 42), 1000);
    ASSERT_TRUE(extension->log()->waitForLine("consumed Quorvi 1 320x240 42", 5s));

    // Another buffer queue copied for the same sink retires the writer's; the next frame,
    // sent from this thread, is refused.
    ASSERT_TRUE(retireTheWritersQueue());
    writer->push(frame(*pool, 43), 1033);
    EXPECT_EQ(logs.count("QuorviMac: CMSimpleQueueEnqueue failed (" +
                         std::to_string(camera::kCMIOHardwareNotRunningError) + ") \u2014 reconnecting"),
              1);
    writer->push(frame(*pool, 44), 1066); // nothing goes to the retired queue meanwhile

    // The writer's queue stops the stream and the retry tick connects again.
    ASSERT_TRUE(logs.waitForContaining("QuorviMac: [Desk] connected to camera extension sink", 5s, 2));
    ASSERT_TRUE(waitForState(writer, State::connected()));
    EXPECT_EQ(logs.countContaining("CMSimpleQueueEnqueue failed"), 1);
    writer->push(frame(*pool, 45), 1100);
    ASSERT_TRUE(waitForConsumedLuma(45));
}

TEST_F(CameraSinkWriterDeliveryTest, ARefusedEnqueueEndsTheHoldAndReconnects) {
    auto writer = streamingWriter();
    auto pool = camera::test::makePool(320, 240);
    writer->push(frame(*pool, 42), 1000);
    ASSERT_TRUE(extension->log()->waitForLine("consumed Quorvi 1 320x240 42", 5s));
    writer->linkDropped();
    ASSERT_TRUE(eventually([&] { return writer->heldFramesSent() >= 1; }));

    // Another buffer queue copied for the same sink retires the writer's.
    ASSERT_TRUE(retireTheWritersQueue());

    ASSERT_TRUE(logs.waitForLine("QuorviMac: CMSimpleQueueEnqueue failed (" +
                                     std::to_string(camera::kCMIOHardwareNotRunningError) +
                                     ") \u2014 reconnecting",
                                 5s));
    ASSERT_TRUE(waitForMatch("QuorviMac: frame hold ended \\(\\d+ held frames\\): sink enqueue failed", 5s));
    // The retry tick reconnects; the hold is not resumed.
    ASSERT_TRUE(logs.waitForContaining("QuorviMac: [Desk] connected to camera extension sink", 5s, 2));
    ASSERT_TRUE(waitForState(writer, State::connected()));
    writer->push(frame(*pool, 43), 1033);
    ASSERT_TRUE(waitForConsumedLuma(43));
    EXPECT_EQ(logs.countContaining("frame hold ended"), 1);
    EXPECT_EQ(logs.countContaining("holding last frame"), 1);
}

} // namespace
} // namespace qv::feed::test
