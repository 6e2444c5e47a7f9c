/*
 * Drives a camera sink relay from the owner's side and the extension's side at once, and checks
 * which messages the owner gets and in what order. A test pushes numbered buffers, issues a
 * consume request and waits on a semaphore until one buffer is handed over. It then triggers an
 * event and compares the recorded lines. The record has no lock and is read straight after each
 * call, so the expectations need the relay to report before that call returns.
 */
#include "platform/camera/CameraSinkRelay.h"
#include "platform/dispatch/Semaphore.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace qv;
using namespace qv::camera;
using namespace qv::camera::message;
using namespace std::chrono_literals;

namespace {

constexpr CMIOObjectID kStream = 42;
constexpr uint64_t kOwner = 7;

// What the relay told the owner, in order: "consumed 1", "output 5", ...
struct Told {
    std::vector<std::string> lines;
    void operator()(uint64_t client, const CameraMessage& message) {
        EXPECT_EQ(client, kOwner);
        if (auto* c = std::get_if<BufferConsumed>(&message)) {
            lines.push_back("consumed " + std::to_string(c->bufferId));
        } else if (auto* o = std::get_if<ScheduledOutput>(&message)) {
            lines.push_back("output " + std::to_string(o->sequenceNumber));
        } else {
            // Recorded rather than ignored, so an unexpected message breaks the exact comparison
            // of lines.
            lines.push_back("other");
        }
    }
};

struct Bed {
    std::shared_ptr<dispatch::SerialQueue> delivery = dispatch::SerialQueue::create("test.sink.delivery");
    // Declared before the relay, so it exists before the callback that writes to it and is
    // destroyed after the relay.
    Told told;
    CameraSinkRelay relay{delivery, [this](uint64_t client, const CameraMessage& m) { told(client, m); },
                          [](uint64_t) {}};
    dispatch::Semaphore handedOn;

    Bed() { relay.assign(kStream, kOwner, 4); }

    void consume() {
        relay.consume(kStream, true,
                      [this](media::SampleBuffer::Ptr, uint64_t, CMIOExtensionStreamDiscontinuityFlags, bool,
                             std::optional<CMIOExtensionError> error) {
                          // A request that ends in an error gives no signal, so a test waiting for
                          // a buffer fails by time-out.
                          if (!error) handedOn.signal();
                      });
    }
};

} // namespace

// A buffer handed to the extension is reported consumed only once the extension has taken it
// in, together with its next word about the stream, and never lost.
TEST(CameraSinkRelayTest, AHandedOnBufferIsReportedWithTheExtensionsNextWordOrAtTheFeedsEnd) {
    struct Case {
        const char* name;
        std::function<void(Bed&)> next;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"scheduled output", [](Bed& b) { b.relay.scheduledOutput(kStream, {5, 0}); }, {"consumed 1", "output 5"}},
        {"next consume request", [](Bed& b) { b.consume(); }, {"consumed 1"}},
        {"the owner stops its feed", [](Bed& b) { b.relay.release(kStream, kOwner); }, {"consumed 1"}},
        {"the owner goes away", [](Bed& b) { b.relay.clientGone(kOwner); }, {"consumed 1"}},
        {"the stream ends", [](Bed& b) { b.relay.streamEnded(kStream); }, {"consumed 1"}},
    };
    for (const auto& c : cases) {
        // A fresh relay for each case, since several of the events end the feed.
        Bed bed;
        ASSERT_TRUE(bed.relay.push(kStream, 1, nullptr).ok()) << c.name;
        bed.consume();
        ASSERT_TRUE(bed.handedOn.wait(2s)) << c.name;
        EXPECT_TRUE(bed.told.lines.empty()) << c.name << ": reported before the extension took it in";
        c.next(bed);
        EXPECT_EQ(bed.told.lines, c.expected) << c.name;
        // Buffer 1 was already reported, so clearing must add no second "consumed 1".
        bed.relay.clear();
        EXPECT_EQ(bed.told.lines, c.expected) << c.name << ": reported twice";
    }
}

TEST(CameraSinkRelayTest, BuffersDroppedAtTheFeedsEndAreReportedAtOnceAfterTheHandedOnOne) {
    Bed bed;
    ASSERT_TRUE(bed.relay.push(kStream, 1, nullptr).ok());
    bed.consume();
    ASSERT_TRUE(bed.handedOn.wait(2s));
    // The only consume request went to buffer 1, so 2 and 3 stay queued until the release.
    ASSERT_TRUE(bed.relay.push(kStream, 2, nullptr).ok());
    ASSERT_TRUE(bed.relay.push(kStream, 3, nullptr).ok());
    EXPECT_TRUE(bed.told.lines.empty());
    bed.relay.release(kStream, kOwner);
    EXPECT_EQ(bed.told.lines, (std::vector<std::string>{"consumed 1", "consumed 2", "consumed 3"}));
}
