// Finding the extension's camera and its sink, against a camera extension served over a real
// socket in this process.

#include "tests/app/feed/FeedTestBed.h"

#include <regex>

namespace qv::feed::test {
namespace {

using State = CameraSinkWriter::State;

// Each test watches two sides: states and logs show what the writer did, extension->log() shows
// what arrived at the extension. The writer works on its own queue, so an empty sync on that queue
// lets work already queued finish before counters or logs are read.
class CameraSinkWriterConnectionTest : public FeedTestBed {};

TEST_F(CameraSinkWriterConnectionTest, StatesReadAsTheMenuShowsThem) {
    EXPECT_EQ(State::idle().statusText(), "Virtual camera: starting\u2026");
    EXPECT_EQ(State::waitingForExtension().statusText(), "Virtual camera: waiting for extension\u2026");
    EXPECT_EQ(State::connecting().statusText(), "Virtual camera: connecting\u2026");
    EXPECT_EQ(State::connected().statusText(), "Virtual camera: ready");
    // A failure has no fixed text: its reason is put behind the common prefix, and two failures
    // with different reasons are different states.
    EXPECT_EQ(State::failed("device found but no sink stream").statusText(),
              "Virtual camera: device found but no sink stream");
    EXPECT_NE(State::failed("a"), State::failed("b"));
}

TEST_F(CameraSinkWriterConnectionTest, APhoneWriterStreamsIntoTheSinkOfTheDeviceWithItsUIDInAnyCase) {
    auto camera = addPhoneCamera();
    // The writer gets the UID in lower case while the camera keeps its own spelling, so an exact
    // comparison would never find the device.
    std::string lower = kPhoneUID;
    for (auto& c : lower)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    // Given a UID, the writer looks for that one device; the tests further down pass nullopt to
    // get the control writer instead.
    auto writer = makeWriter(lower, "Desk");
    writer->start();
    ASSERT_TRUE(waitForState(writer, State::connected()));
    EXPECT_EQ(logs.count("QuorviMac: camera permission status = 3 (0 undetermined, 1 restricted, 2 denied, "
                         "3 authorized)"),
              1);
    EXPECT_EQ(logs.count("QuorviMac: camera permission granted = true"), 1);
    EXPECT_TRUE(logs.waitForContaining("QuorviMac: [Desk] connected to camera extension sink (device ", 5s));
    EXPECT_EQ(logs.countContaining(":Quorvi Video, "), 1);
    EXPECT_EQ(logs.countContaining(":Quorvi Sink \u2192 sink="), 1);
    EXPECT_EQ(logs.countContaining("CMIO devices"), 0); // phone writers never list devices

    auto pool = camera::test::makePool(1280, 720);
    // Waits for each frame to be consumed before pushing the next, so none has to queue behind
    // another. The extension reports its running number, size and fill value: the second frame
    // reads "2 1280x720 20".
    for (int i = 1; i <= 3; ++i) {
        writer->push(frame(*pool, uint8_t(10 * i)), uint32_t(1000 + 33 * i));
        ASSERT_TRUE(extension->log()->waitForLine(
            "consumed Quorvi " + std::to_string(i) + " 1280x720 " + std::to_string(10 * i), 5s));
    }
    writer->queue()->sync([] {}); // the counters are updated after the send
    EXPECT_EQ(writer->sentFrames(), 3);
    EXPECT_EQ(writer->droppedFrames(), 0);
    // The extension gave every buffer back but the one kept for a frame hold.
    EXPECT_TRUE(eventually([&] { return pool->buffersInUse() == 1; }));

    // Notifications reach the vector later than the state itself changes, so they are settled
    // before the whole sequence is compared.
    settleNotifications(writer);
    EXPECT_EQ(states, (std::vector<State>{State::connecting(), State::connected()}));
    // Only lines with the app's own prefix are checked; the sink also catches lines of other
    // components, which may use another subsystem or category.
    for (const auto& r : logs.records())
        if (r.line.starts_with("QuorviMac: ")) {
            EXPECT_EQ(r.subsystem, "com.lantrel.QuorviMac");
            EXPECT_EQ(r.category, "app");
            EXPECT_EQ(r.level, log::Level::standard);
        }
}

TEST_F(CameraSinkWriterConnectionTest, ADeviceThatAppearsLaterIsFoundThroughTheDeviceList) {
    auto writer = makeWriter(kPhoneUID, "Desk");
    writer->start();
    // The device is added only after this state is seen, so the writer has begun its search
    // without one.
    ASSERT_TRUE(waitForState(writer, State::connecting()));
    addPhoneCamera();
    ASSERT_TRUE(waitForState(writer, State::connected()));
    settleNotifications(writer);
    // A missing device is not a failure: the writer stays in connecting and notifies once, then
    // goes straight to connected.
    EXPECT_EQ(states, (std::vector<State>{State::connecting(), State::connected()}));
}

TEST_F(CameraSinkWriterConnectionTest, ADeviceWithoutASinkFailsAndIsRetriedUntilOneAppears) {
    // Has the UID the writer wants but no sink stream, so the lookup succeeds and the connection
    // fails at the next step.
    auto bare = BareDevice::create("Quorvi", kPhoneUID, true);
    ASSERT_TRUE(extension->provider()->addDevice(bare->device));
    // With the manual clock the retry timer fires only when the test advances time, which makes
    // the attempts countable.
    auto writer = makeWriter(kPhoneUID, "Desk", manualTime);
    writer->start();
    const State noSink = State::failed("device found but no sink stream");
    ASSERT_TRUE(waitForState(writer, noSink));
    EXPECT_EQ(writer->state().statusText(), "Virtual camera: device found but no sink stream");
    // The retry timer tries again every period, with no change in the device list.
    writer->queue()->sync([] {}); // the timer is set
    // Attempts made so far vary with start-up and device notifications, so the loop counts from
    // this base.
    const int attempts = logs.countContaining(":  \u2192 sink=none");
    for (int i = 1; i <= 3; ++i) {
        // One period forward and one sync give exactly one more attempt: base + 1, + 2, + 3. The
        // interval goes through the same scaling as the timer's, or the step would not match it.
        manualTime->advance(sys::Timing::scaled(CameraSinkWriter::kRetryInterval));
        writer->queue()->sync([] {});
        EXPECT_EQ(logs.countContaining(":  \u2192 sink=none"), attempts + i);
    }

    // The bare device goes first because the phone camera added next uses the same UID. The test
    // does not advance the clock again, so the change in the device list has to bring the writer
    // to the new camera.
    ASSERT_TRUE(extension->provider()->removeDevice(bare->device));
    addPhoneCamera();
    ASSERT_TRUE(waitForState(writer, State::connected()));
    settleNotifications(writer);
    // Repeated failures with the same text notify once.
    EXPECT_EQ(std::count(states.begin(), states.end(), noSink), 1);
    EXPECT_EQ(states.back(), State::connected());
}

TEST_F(CameraSinkWriterConnectionTest, ADeviceThatDisappearsWhileStreamingIsFollowedAndRejoined) {
    addPhoneCamera();
    auto writer = makeWriter(kPhoneUID, "Desk");
    writer->start();
    ASSERT_TRUE(waitForState(writer, State::connected()));

    // The service keeps running and only the device leaves; the test further down that stops the
    // whole service covers the other way to lose a sink.
    extension->removeDevice("Quorvi");
    ASSERT_TRUE(logs.waitForLine("QuorviMac: camera extension device disappeared \u2014 reconnecting", 5s));
    ASSERT_TRUE(waitForState(writer, State::connecting()));
    addPhoneCamera();
    ASSERT_TRUE(waitForState(writer, State::connected()));
    // Waits for the second such line, since the first connection has already logged one.
    EXPECT_TRUE(logs.waitForContaining("QuorviMac: [Desk] connected to camera extension sink", 5s, 2));
    EXPECT_EQ(logs.count("QuorviMac: camera extension device disappeared \u2014 reconnecting"), 1);

    // And frames flow into the new device.
    auto pool = camera::test::makePool(320, 240);
    // The earlier device never got a frame, so this is number 1 and proves that the new connection
    // carries data, not just a state.
    writer->push(frame(*pool, 77), 5000);
    EXPECT_TRUE(extension->log()->waitForLine("consumed Quorvi 1 320x240 77", 5s));
    settleNotifications(writer);
    EXPECT_EQ(states, (std::vector<State>{State::connecting(), State::connected(), State::connecting(),
                                          State::connected()}));
}

TEST_F(CameraSinkWriterConnectionTest, StopEndsStreamingRetriesAndListeningAndStartResumesThem) {
    addPhoneCamera();
    auto writer = makeWriter(kPhoneUID, "Desk");
    // Before start() the mark is accepted and shown; the same call while streaming must leave no
    // entry in the list compared at the end.
    writer->markWaitingForExtension();
    ASSERT_TRUE(waitForState(writer, State::waitingForExtension()));
    writer->start();
    ASSERT_TRUE(waitForState(writer, State::connected()));
    writer->markWaitingForExtension(); // ignored while streaming
    // Stopping runs on the writer's own queue, and sync returns only when it is done, so the idle
    // state can be read at once without waiting.
    writer->queue()->sync([writer] { writer->stop(); });
    EXPECT_EQ(writer->state(), State::idle());
    EXPECT_TRUE(extension->log()->waitForLine("sink stopped Quorvi", 5s));

    // No listener and no timer: a changed device list and time passing do nothing.
    const int before = logs.countContaining("streams on device");
    extension->removeDevice("Quorvi");
    addPhoneCamera();
    // The condition is never true, so the main queue is pumped for the whole time and a leftover
    // listener or timer would get its chance to act.
    dispatch::MainQueue::shared().pumpUntil([] { return false; }, 300ms); // three retry periods
    writer->queue()->sync([] {});
    EXPECT_EQ(logs.countContaining("streams on device"), before);
    EXPECT_EQ(writer->state(), State::idle());

    // The same writer is started again; stop() leaves it reusable, and it goes through connecting
    // once more.
    writer->start();
    ASSERT_TRUE(waitForState(writer, State::connected()));
    settleNotifications(writer);
    EXPECT_EQ(states,
              (std::vector<State>{State::waitingForExtension(), State::connecting(), State::connected(),
                                  State::idle(), State::connecting(), State::connected()}));
}

TEST_F(CameraSinkWriterConnectionTest, ASinkServiceThatGoesAwayIsRejoinedWhenItComesBack) {
    addPhoneCamera();
    auto writer = makeWriter(kPhoneUID, "Desk");
    writer->start();
    ASSERT_TRUE(waitForState(writer, State::connected()));
    // Takes down the whole service and its socket, so the writer loses the connection itself and
    // not just one device.
    camera::CMIOExtensionProvider::stopService(extension->provider());
    ASSERT_TRUE(waitForState(writer, State::connecting()));
    // Has to listen on the same socket path, as that is where the writer looks when it tries
    // again.
    auto started = camera::CMIOExtensionProvider::startService(extension->provider(), folder.socket());
    ASSERT_TRUE(started) << started.error().description;
    ASSERT_TRUE(waitForState(writer, State::connected(), 10s));
    auto pool = camera::test::makePool(320, 240);
    writer->push(frame(*pool, 5), 100);
    // Matches the prefix only: a frame getting through is what counts here, not its number or
    // size.
    EXPECT_TRUE(extension->log()->waitForPrefix("consumed Quorvi", 5s));
}

// MARK: - Control writer

TEST_F(CameraSinkWriterConnectionTest, TheControlWriterTakesTheFirstQuorviCameraOfferingThePhoneList) {
    auto plain = BareDevice::create("Quorvi", "PLAIN-0001", false); // no 'qvdl': not the extension's
    ASSERT_TRUE(extension->provider()->addDevice(plain->device));
    // Without a UID the writer chooses by name and by the phone list property, so the plain device
    // is seen but passed over.
    auto control = makeWriter(std::nullopt, "Quorvi");
    control->start();
    ASSERT_TRUE(waitForState(control, State::connecting()));
    ASSERT_TRUE(logs.waitFor(
        [](const auto& records) {
            for (const auto& r : records)
                if (std::regex_match(r.line, std::regex(R"(QuorviMac: \[Quorvi\] CMIO devices: \d+:Quorvi )"
                                                        "\u2192"
                                                        R"( match=none)")))
                    return true;
            return false;
        },
        5s));

    // A list set before the extension's camera is visible waits silently.
    control->setPhoneList(std::vector<shared::QVPhoneIdentity::Entry>{{"abcd1234efgh", "Desk\tPhone"}});
    control->queue()->sync([] {});
    // Having no camera to publish to is neither a success nor a failed attempt, so neither line
    // may appear.
    EXPECT_EQ(logs.countContaining("phone camera(s)"), 0);
    EXPECT_EQ(logs.countContaining("publishing phone list failed"), 0);

    extension->addDevice({"Quorvi \u2013 Desk Phone", "PHONE-CAM-0001", std::nullopt});
    ASSERT_TRUE(waitForState(control, State::connected()));
    // Checks delivery from both ends: first the list as the extension received it, then the
    // writer's own report.
    EXPECT_TRUE(
        extension->log()->waitForLine("phone list Quorvi \u2013 Desk Phone ABCD1234EFGH\tDesk Phone", 5s));
    EXPECT_TRUE(logs.waitForLine("QuorviMac: published 1 phone camera(s) to the extension", 5s));
    EXPECT_TRUE(logs.waitFor(
        [](const auto& records) {
            // Both devices are listed now, the plain one first, and match holds a device number
            // where it said none before.
            for (const auto& r : records)
                if (std::regex_match(
                        r.line, std::regex(R"(QuorviMac: \[Quorvi\] CMIO devices: \d+:Quorvi, (\d+):Quorvi )"
                                           "\u2013"
                                           R"( Desk Phone )"
                                           "\u2192"
                                           R"( match=\d+)")))
                    return true;
            return false;
        },
        5s));

    // Retry ticks keep checking; an unchanged device list is not logged again.
    control->queue()->sync([] {});
    // Taken after the queue is drained, so a lookup still under way is not counted as a new one
    // below.
    const int listed = logs.countContaining("CMIO devices");
    EXPECT_EQ(logs.countContaining("Desk Phone \u2192 match="), 1);
    // At the test's short retry period this covers about four ticks, enough for a repeated listing
    // or a second publication to show.
    dispatch::MainQueue::shared().pumpUntil([] { return false; }, 400ms);
    control->queue()->sync([] {});
    EXPECT_EQ(logs.countContaining("CMIO devices"), listed);
    EXPECT_EQ(logs.countContaining("phone camera(s)"), 1); // nothing pending any more

    // Its camera gone, the control writer goes back to connecting.
    extension->removeDevice("Quorvi \u2013 Desk Phone");
    // The plain device is still there, so this also shows that the writer does not fall back to
    // it.
    ASSERT_TRUE(waitForState(control, State::connecting()));
    settleNotifications(control);
    EXPECT_EQ(states, (std::vector<State>{State::connecting(), State::connected(), State::connecting()}));
}

// A restarted extension starts without phones: the last list goes to it again.
TEST_F(CameraSinkWriterConnectionTest, TheLastPhoneListIsPublishedAgainWhenTheExtensionComesBack) {
    extension->addDevice({"Quorvi \u2013 Desk Phone", "PHONE-CAM-0001", std::nullopt});
    auto control = makeWriter(std::nullopt, "Quorvi");
    control->start();
    // May reach the writer before it has found the camera; the list is then kept and goes out once
    // connected.
    control->setPhoneList(std::vector<shared::QVPhoneIdentity::Entry>{{"abcd1234efgh", "Desk Phone"}});
    ASSERT_TRUE(logs.waitForLine("QuorviMac: published 1 phone camera(s) to the extension", 5s));

    // The test never calls setPhoneList again, so the second publication has to come from the list
    // the writer remembers.
    camera::CMIOExtensionProvider::stopService(extension->provider());
    ASSERT_TRUE(waitForState(control, State::connecting()));
    auto started = camera::CMIOExtensionProvider::startService(extension->provider(), folder.socket());
    ASSERT_TRUE(started) << started.error().description;
    ASSERT_TRUE(waitForState(control, State::connected(), 10s));
    EXPECT_TRUE(logs.waitFor(
        [](const auto& records) {
            // Counts whole lines, adding 1 for each match; waiting for one such line would be
            // satisfied by the first publication.
            int published = 0;
            for (const auto& r : records) published += r.line == "QuorviMac: published 1 phone camera(s) to the extension";
            return published == 2;
        },
        10s));
    // Once delivered, nothing more goes out while the device stays.
    dispatch::MainQueue::shared().pumpUntil([] { return false; }, 300ms);
    control->queue()->sync([] {});
    // Two publications in total, one for each time the service was up; retry ticks with an
    // unchanged device add none.
    EXPECT_EQ(logs.countContaining("phone camera(s) to the extension"), 2);
}

TEST_F(CameraSinkWriterConnectionTest, ARefusedPhoneListIsRetriedAndOnlyTheLatestIsDelivered) {
    // This kind of device has no sink, yet the control writer reports connected: it needs only the
    // phone list property, whereas a phone writer fails on the same kind of device.
    auto base = BareDevice::create("Quorvi", "BASE-0001", true);
    // Set before the device is added, so the old list cannot slip through on an early attempt.
    base->refuseWrites = true;
    ASSERT_TRUE(extension->provider()->addDevice(base->device));
    auto control = makeWriter(std::nullopt, "Quorvi");
    control->start();
    ASSERT_TRUE(waitForState(control, State::connected()));

    control->setPhoneList("OLDSERIAL1\tOld");
    ASSERT_TRUE(logs.waitFor(
        [](const auto& records) {
            // Three failures prove repeated attempts, as the list is set only once. The status may
            // be negative, and its value is left open.
            int failures = 0;
            for (const auto& r : records)
                if (std::regex_match(r.line,
                                     std::regex(R"(QuorviMac: publishing phone list failed \(-?\d+\) )"
                                                "\u2014"
                                                R"( will retry)")))
                    ++failures;
            return failures >= 3; // once per retry tick
        },
        5s));
    control->setPhoneList(shared::QVPhoneIdentity::encodePhoneList(
        {{"NEWSERIAL1", "One"}, {"NEWSERIAL2", "Two"}, {"NEWSERIAL3", "Three"}}));
    // Makes sure the new list has replaced the old one before writes are accepted; otherwise the
    // next tick could still deliver the old one.
    control->queue()->sync([] {});
    base->refuseWrites = false;
    ASSERT_TRUE(logs.waitForLine("QuorviMac: published 3 phone camera(s) to the extension", 5s));
    control->setPhoneList("");
    ASSERT_TRUE(logs.waitForLine("QuorviMac: published 0 phone camera(s) to the extension", 5s));
    dispatch::MainQueue::shared().pumpUntil([] { return false; }, 300ms);
    control->queue()->sync([] {});
    // The old list is absent, so a newer list replaces a pending one instead of queueing behind
    // it. Entries are separated by a newline, with none after the last.
    EXPECT_EQ(base->writtenLists(),
              (std::vector<std::string>{"NEWSERIAL1\tOne\nNEWSERIAL2\tTwo\nNEWSERIAL3\tThree", ""}));
}

TEST_F(CameraSinkWriterConnectionTest, APhoneWriterNeverPublishesAPhoneList) {
    auto camera = addPhoneCamera();
    auto writer = makeWriter(kPhoneUID, "Desk");
    writer->start();
    ASSERT_TRUE(waitForState(writer, State::connected()));
    // Set while connected, when a control writer would publish at once, so being unconnected
    // cannot be the reason that nothing goes out.
    writer->setPhoneList("SERIAL0001\tDesk");
    writer->queue()->sync([] {});
    // Leaves time for a couple of retry ticks, since a list held back at first could still be sent
    // by the timer.
    dispatch::MainQueue::shared().pumpUntil([] { return false; }, 250ms);
    writer->queue()->sync([] {});
    // Asks the camera itself as well as the log, so a list delivered without a log line would be
    // noticed too.
    EXPECT_EQ(camera->phoneList(), "");
    EXPECT_EQ(logs.countContaining("phone camera(s)"), 0);
}

} // namespace
} // namespace qv::feed::test
