// The application side of the camera service in this process, the extension in a peer process.

#include "platform/camera/CMIOHardware.h"
#include "tests/support/Eventually.h"
#include "platform/dispatch/SerialQueue.h"
#include "tests/platform/camera/double/CameraTestSupport.h"
#include "tests/support/ChildProgram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>

namespace qv::camera {
namespace {

using namespace std::chrono_literals;

// Builds an address with the global scope and the main element, so the tests name only the
// selector. The same helper gives the address a listener is expected to be called with.
CMIOObjectPropertyAddress global(uint32_t selector) {
    return {selector, kCMIOObjectPropertyScopeGlobal, kCMIOObjectPropertyElementMain};
}

// The device's custom property, which takes text. Its selector is made from four characters
// because it has no platform constant.
const CMIOObjectPropertyAddress kPhoneList = global(media::FourCC::make("qvdl"));

// Gives no value both when the call fails and when the property holds another type than T, so
// comparing the result with an expected value fails in either case. Tests that care which error
// came back call getPropertyData directly and check its status.
template <class T> std::optional<T> valueOf(CMIOHardware& hw, CMIOObjectID object, CMIOObjectPropertyAddress a) {
    CMIOPropertyValue v;
    if (hw.getPropertyData(object, a, &v) != kCMIOHardwareNoError) return std::nullopt;
    if (auto* t = std::get_if<T>(&v)) return *t;
    return std::nullopt;
}

using qv::test::eventually;

// A count that callbacks may still reach after the test body ended: the fixture's hardware
// keeps its listeners and queue callbacks until it goes.
std::shared_ptr<std::atomic<int>> counter() { return std::make_shared<std::atomic<int>>(0); }

// Each test gets a socket folder and a hardware object of its own, and no service runs until the
// test calls provider(). The two lookups then turn stable texts (a device's UID, a stream's name)
// into object ids, which are valid only while that service lives.
class CMIOHardwareTest : public ::testing::Test {
protected:
    // Starts the peer on the fixture's socket, with the extra arguments after the fixed ones, and
    // returns once it has printed "ready". A peer that isn't ready within 10 s fails the test but
    // is still returned, so the test body goes on and its later expectations may fail too. Called
    // a second time in one test, it starts a new service at the same socket path.
    std::unique_ptr<qv::test::ChildProgram> provider(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"provider", "--socket", folder.socket().string()};
        args.insert(args.end(), extra.begin(), extra.end());
        auto p = std::make_unique<qv::test::ChildProgram>(qv::test::builtProgram("camera_test_peer"), args);
        EXPECT_TRUE(p->waitForLine("ready", 10s)) << p->transcript();
        return p;
    }

    // Reads the device list afresh on each call and returns the first match. With no match it
    // returns kCMIOObjectUnknown, so tests also use it to show that a device has gone.
    CMIODeviceID deviceWithUID(const std::string& uid) {
        for (auto d : hardware->objectList(kCMIOObjectSystemObject, kCMIOHardwarePropertyDevices))
            if (hardware->text(d, kCMIODevicePropertyDeviceUID) == uid) return d;
        return kCMIOObjectUnknown;
    }

    // Finds one of a device's streams by its name, because the tests that feed or read a stream
    // must not depend on the order of the list. It returns kCMIOObjectUnknown when no name
    // matches.
    CMIOStreamID streamNamed(CMIODeviceID device, const std::string& name) {
        for (auto s : hardware->objectList(device, kCMIODevicePropertyStreams))
            if (hardware->text(s, kCMIOObjectPropertyName) == name) return s;
        return kCMIOObjectUnknown;
    }

    // Must be declared before the hardware, whose initializer takes the socket path from it.
    // Members are destroyed in reverse order, so the hardware also goes before its folder does.
    test::TempFolder folder;
    std::shared_ptr<CMIOHardware> hardware = CMIOHardware::create(folder.socket());
};

// A missing service is not an error: the system object answers with status 0 and an empty list.
// Only a question to an object id that nobody handed out fails.
TEST_F(CMIOHardwareTest, WithoutAServiceTheDeviceListIsEmpty) {
    CMIOPropertyValue value;
    EXPECT_EQ(hardware->getPropertyData(kCMIOObjectSystemObject, global(kCMIOHardwarePropertyDevices), &value), 0);
    EXPECT_EQ(value, CMIOPropertyValue(std::vector<CMIOObjectID>{}));
    // Starts at a value that can't be the answer, so the 0 checked below must have been written by
    // the call.
    uint32_t size = 99;
    EXPECT_EQ(hardware->getPropertyDataSize(kCMIOObjectSystemObject, global(kCMIOHardwarePropertyDevices), &size), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(hardware->getPropertyData(42, global(kCMIOObjectPropertyName), &value), kCMIOHardwareBadObjectError);
}

// Goes through what a client may ask of a device served by another process: reading, writing, the
// custom property, and the status for each kind of misuse. Where a write should have an effect in
// the peer, the test waits for the line the peer prints, since a local read alone would not prove
// that the value crossed over.
TEST_F(CMIOHardwareTest, DevicesStreamsAndPropertiesOfAnotherProcess) {
    auto peer = provider();
    const auto devices = hardware->objectList(kCMIOObjectSystemObject, kCMIOHardwarePropertyDevices);
    ASSERT_EQ(devices.size(), 1u);
    const CMIODeviceID device = devices[0];
    uint32_t size = 0;
    EXPECT_EQ(hardware->getPropertyDataSize(kCMIOObjectSystemObject, global(kCMIOHardwarePropertyDevices), &size), 0);
    // One device id of four bytes; the empty list in the test above has size 0.
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(hardware->text(device, kCMIOObjectPropertyName), "Test Camera");
    EXPECT_EQ(hardware->text(device, kCMIODevicePropertyDeviceUID), "TEST-CAMERA-0001");
    EXPECT_EQ(valueOf<uint32_t>(*hardware, device, global(kCMIODevicePropertyTransportType)),
              media::FourCC::make("usb "));
    EXPECT_EQ(hardware->text(device, kCMIOObjectPropertyModelName), "Test Model");

    const auto streams = hardware->objectList(device, kCMIODevicePropertyStreams);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(hardware->text(streams[0], kCMIOObjectPropertyName), "Test Camera Video");
    EXPECT_EQ(hardware->text(streams[1], kCMIOObjectPropertyName), "Test Camera Sink");
    // A stream answers to the device UID selector as well, and the sink's answer is the device's
    // UID with ".sink" appended.
    EXPECT_EQ(hardware->text(streams[1], kCMIODevicePropertyDeviceUID), "TEST-CAMERA-0001.sink");
    EXPECT_EQ(valueOf<uint32_t>(*hardware, streams[0], global(kCMIOStreamPropertyDirection)),
              kCMIOStreamDirectionSource);
    EXPECT_EQ(valueOf<uint32_t>(*hardware, streams[1], global(kCMIOStreamPropertyDirection)), kCMIOStreamDirectionSink);
    auto formats = valueOf<std::vector<CMIOStreamFormatInfo>>(*hardware, streams[0],
                                                              global(kCMIOStreamPropertyFormatDescriptions));
    ASSERT_TRUE(formats);
    ASSERT_EQ(formats->size(), 2u);
    EXPECT_EQ((*formats)[0].codecType, media::kPixelFormat420v);
    EXPECT_EQ((*formats)[1].width, 1280);
    EXPECT_EQ((*formats)[0].validFrameDurations.size(), 2u);

    // Custom property: present, writable, readable back; unknown ones are not.
    EXPECT_TRUE(hardware->hasProperty(device, kPhoneList));
    EXPECT_FALSE(hardware->hasProperty(device, global(media::FourCC::make("zzzz"))));
    EXPECT_EQ(hardware->setPropertyData(device, kPhoneList, std::string("SERIAL0001\tDesk")), 0);
    // Shows that the write reached the other process. The read that follows must then return the
    // same text, tab included.
    EXPECT_TRUE(peer->waitForLine("phone list Test Camera SERIAL0001\tDesk", 5s));
    EXPECT_EQ(valueOf<std::string>(*hardware, device, kPhoneList), "SERIAL0001\tDesk");
    EXPECT_EQ(hardware->getPropertyDataSize(device, kPhoneList, &size), 0);
    // The size does not follow the text, which has 15 characters here (10, a tab and 4), so it
    // can't be used as the text's length.
    EXPECT_EQ(size, 8u);

    // Failures are the platform's numbers.
    CMIOPropertyValue v;
    EXPECT_EQ(hardware->getPropertyData(device, global(media::FourCC::make("zzzz")), &v),
              kCMIOHardwareUnknownPropertyError);
    EXPECT_EQ(hardware->setPropertyData(device, global(kCMIOObjectPropertyName), std::string("x")),
              kCMIOHardwareIllegalOperationError);
    // A value of the wrong type, here a list of ids for a property that holds text, is refused
    // with the size error and not as an illegal operation.
    EXPECT_EQ(hardware->setPropertyData(device, kPhoneList, std::vector<CMIOObjectID>{1}),
              kCMIOHardwareBadPropertySizeError);
    EXPECT_EQ(hardware->getPropertyData(999999, global(kCMIOObjectPropertyName), &v), kCMIOHardwareBadObjectError);
    // The device's own id stands where a stream id belongs: the object exists, but it is not a
    // stream of that device.
    EXPECT_EQ(hardware->deviceStartStream(device, device), kCMIOHardwareBadStreamError);

    // Stream format and rate reach the stream's source.
    EXPECT_EQ(hardware->setPropertyData(streams[0], global(kCMIOStreamPropertyFormatDescription),
                                        std::vector<CMIOStreamFormatInfo>{(*formats)[1]}),
              0);
    EXPECT_TRUE(peer->waitForLine("format Test Camera 1", 5s));
    // A rate is handed to the source as a frame duration: 60 frames a second become 1000/60000,
    // which is 1/60 of a second.
    EXPECT_EQ(hardware->setPropertyData(streams[0], global(kCMIOStreamPropertyFrameRate), 60.0), 0);
    EXPECT_TRUE(peer->waitForLine("frame duration Test Camera 1000/60000", 5s));
    EXPECT_EQ(valueOf<double>(*hardware, streams[0], global(kCMIOStreamPropertyFrameRate)), 60.0);
}

// Two listeners share one address and one queue, and only one of them is removed. The one that
// stays shows that later notices are still sent, without which the silence of the removed one
// would prove nothing.
TEST_F(CMIOHardwareTest, ListenersHearOfDeviceChangesOnTheirQueue) {
    auto peer = provider();
    // Reading the list before any listener is added puts the first contact with the service behind
    // the test. The exact counts below depend on that.
    ASSERT_NE(deviceWithUID("TEST-CAMERA-0001"), kCMIOObjectUnknown);
    auto queue = dispatch::SerialQueue::create("test.listener");
    // The hardware keeps its listeners beyond the test body, so what they touch is shared.
    auto calls = counter(), keptCalls = counter();
    // Starts true and is only ever combined with "and", so a single call on the wrong queue leaves
    // it false for good, however many right ones follow.
    auto onQueue = std::make_shared<std::atomic<bool>>(true);
    // Holds the queue by plain pointer, so it does not keep the queue alive and must be removed
    // while the queue still exists.
    auto block = std::make_shared<const CMIOHardware::ListenerBlock>(
        [calls, onQueue, q = queue.get()](const auto& addresses) {
            *onQueue = *onQueue && q->isCurrent();
            EXPECT_EQ(addresses.at(0), global(kCMIOHardwarePropertyDevices));
            ++*calls;
        });
    auto kept = std::make_shared<const CMIOHardware::ListenerBlock>([keptCalls](const auto&) { ++*keptCalls; });
    const auto devices = global(kCMIOHardwarePropertyDevices);
    ASSERT_EQ(hardware->addPropertyListenerBlock(kCMIOObjectSystemObject, devices, queue, block), 0);
    ASSERT_EQ(hardware->addPropertyListenerBlock(kCMIOObjectSystemObject, devices, queue, kept), 0);

    peer->send("add Second SECOND-0001\n");
    // Exactly one call each: adding one device must not notify a listener twice.
    ASSERT_TRUE(eventually([&] { return *calls == 1 && *keptCalls == 1; }));
    EXPECT_TRUE(*onQueue);
    EXPECT_NE(deviceWithUID("SECOND-0001"), kCMIOObjectUnknown);
    EXPECT_EQ(hardware->objectList(kCMIOObjectSystemObject, kCMIOHardwarePropertyDevices).size(), 2u);

    // Removed: never called again, while the other still is.
    queue->sync([&] {
        // Removed from the listener's own queue. As the queue is serial, no listener block can be
        // running there at the same moment.
        EXPECT_EQ(hardware->removePropertyListenerBlock(kCMIOObjectSystemObject, devices, queue, block), 0);
    });
    // The same block can't be removed twice; the second attempt finds nothing registered and
    // reports it.
    EXPECT_EQ(hardware->removePropertyListenerBlock(kCMIOObjectSystemObject, devices, queue, block),
              kCMIOHardwareIllegalOperationError);
    peer->send("remove Second\n");
    ASSERT_TRUE(eventually([&] { return *keptCalls == 2; }));
    // The kept listener's second call shows that the notice went out. This empty block then waits
    // behind whatever was queued with it, so a wrong call to the removed listener would be counted
    // before the check below.
    queue->sync([] {});
    EXPECT_EQ(*calls, 1);
    EXPECT_EQ(deviceWithUID("SECOND-0001"), kCMIOObjectUnknown);

    // A custom property's listeners hear of writes.
    const CMIODeviceID device = deviceWithUID("TEST-CAMERA-0001");
    auto phoneListCalls = counter();
    auto phoneBlock = std::make_shared<const CMIOHardware::ListenerBlock>([phoneListCalls](const auto&) { ++*phoneListCalls; });
    ASSERT_EQ(hardware->addPropertyListenerBlock(device, kPhoneList, queue, phoneBlock), 0);
    // An empty text is a write like any other and must notify as well.
    ASSERT_EQ(hardware->setPropertyData(device, kPhoneList, std::string("")), 0);
    EXPECT_TRUE(eventually([&] { return *phoneListCalls == 1; }));
}

// Follows one listener through a service's death and return. Each change must bring exactly one
// more notice, and the hardware object stays the same throughout, so a client need not create a
// new one.
TEST_F(CMIOHardwareTest, AServiceThatGoesAndComesBackIsFollowed) {
    auto peer = provider();
    auto queue = dispatch::SerialQueue::create("test.listener");
    auto calls = counter();
    auto block = std::make_shared<const CMIOHardware::ListenerBlock>([calls](const auto&) { ++*calls; });
    ASSERT_EQ(hardware->addPropertyListenerBlock(kCMIOObjectSystemObject, global(kCMIOHardwarePropertyDevices), queue,
                                                 block),
              0);
    // The first read of the list in this test, made after the listener was added, so the
    // connection may already have caused a notice.
    const CMIODeviceID before = deviceWithUID("TEST-CAMERA-0001");
    ASSERT_NE(before, kCMIOObjectUnknown);
    queue->sync([] {}); // the notice of the first connection has run
    // A starting point taken from what was counted, not a fixed number; the checks below expect
    // this plus 1 after the death and plus 2 after the return.
    const int connected = *calls;

    // SIGKILL leaves the peer no chance to say goodbye, so the hardware has to notice the loss by
    // itself.
    peer->signal(SIGKILL);
    peer->waitForExit(5s);
    ASSERT_TRUE(eventually([&] { return *calls == connected + 1; }));
    EXPECT_TRUE(hardware->objectList(kCMIOObjectSystemObject, kCMIOHardwarePropertyDevices).empty());
    CMIOPropertyValue v;
    // An id from the dead service is not remembered: it fails like an id that never existed.
    EXPECT_EQ(hardware->getPropertyData(before, global(kCMIOObjectPropertyName), &v), kCMIOHardwareBadObjectError);

    auto again = provider();
    ASSERT_TRUE(eventually([&] { return *calls == connected + 2; }));
    const CMIODeviceID after = deviceWithUID("TEST-CAMERA-0001");
    EXPECT_NE(after, kCMIOObjectUnknown);
    // The same camera comes back with the same UID but under a new id. A client must therefore
    // look the device up again by UID and not keep the old number.
    EXPECT_NE(after, before);
}

// The whole round trip of a producer's buffers: they are queued here, consumed in the peer, and
// given back to the pool here.
TEST_F(CMIOHardwareTest, ASignedProducerFeedsTheSinkAndGetsItsBuffersBack) {
    // Two things are set up: the identifier that may feed the sink, and this test's executable as
    // a holder of that identifier. Leaving out the second gets the producer refused, as
    // ASinkIsRefusedToAnUnsignedProducer shows.
    auto peer = provider({"--allow-sink", "com.lantrel.QuorviMac", "--trust",
                          test::ownExecutable().string() + "=com.lantrel.QuorviMac"});
    const CMIODeviceID device = deviceWithUID("TEST-CAMERA-0001");
    const CMIOStreamID sink = streamNamed(device, "Test Camera Sink");
    ASSERT_NE(sink, kCMIOObjectUnknown);
    std::shared_ptr<StreamBufferQueue> queue;
    ASSERT_EQ(hardware->streamCopyBufferQueue(sink, nullptr, &queue), 0);
    EXPECT_EQ(queue->capacity(), 8);
    ASSERT_EQ(hardware->deviceStartStream(device, sink), 0);
    EXPECT_TRUE(peer->waitForContaining("sink authorized Test Camera pid", 5s));

    auto pool = test::makePool(1920, 1080);
    for (int i = 1; i <= 30; ++i) {
        // Thirty buffers go through a queue of eight, so the loop can finish only if the peer
        // keeps handing buffers back. Waiting for room first means that an enqueue that fails is a
        // real error and not just a full queue.
        ASSERT_TRUE(eventually([&] { return queue->count() < queue->capacity(); }));
        ASSERT_EQ(queue->enqueue(test::makeSample(*pool, uint8_t(i))), 0);
    }
    ASSERT_TRUE(peer->waitForLine("consumed Test Camera 30 1920x1080 30", 10s)) << peer->transcript();
    // Being consumed is not enough: the queue must count each buffer as returned and the pool must
    // have its memory free again. That news arrives after the peer's line, hence the wait.
    EXPECT_TRUE(eventually([&] { return queue->count() == 0 && pool->buffersInUse() == 0; }));
    // Buffers are numbered in the order they were queued, so after thirty of them the last one
    // reported has number 30.
    EXPECT_TRUE(eventually([&] { return queue->lastScheduledOutput() && queue->lastScheduledOutput()->sequenceNumber == 30; }));

    ASSERT_EQ(hardware->deviceStopStream(device, sink), 0);
    EXPECT_TRUE(peer->waitForLine("sink stopped Test Camera", 5s));
}

TEST_F(CMIOHardwareTest, BuffersSentFromTheProducersThreadAreLetGoWhenTheServiceDies) {
    // The producer's own thread writes each buffer while the connection ends under it: a
    // buffer sent just before the end is let go with the connection, one sent just after is
    // not kept, and the pool gets all its memory back.
    auto peer = provider({"--allow-sink", "com.lantrel.QuorviMac", "--trust",
                          test::ownExecutable().string() + "=com.lantrel.QuorviMac"});
    const CMIODeviceID device = deviceWithUID("TEST-CAMERA-0001");
    const CMIOStreamID sink = streamNamed(device, "Test Camera Sink");
    std::shared_ptr<StreamBufferQueue> queue;
    ASSERT_EQ(hardware->streamCopyBufferQueue(sink, nullptr, &queue), 0);
    ASSERT_EQ(hardware->deviceStartStream(device, sink), 0);
    // A small picture keeps each round of the producer short, so many buffers are on their way
    // when the service is killed.
    auto pool = test::makePool(320, 240);
    std::atomic<int> sent{0};
    std::thread producer([&] {
        // The only way out is the status for a service that no longer runs. If enqueue stopped
        // reporting it, the join below would never return.
        for (;;) {
            auto sample = test::makeSample(*pool, 1);
            // With no free buffer in the pool there is no sample, which is handled like a full
            // queue: yield and try again. Both happen in normal running, whenever the peer is
            // slower than this loop.
            const CMIOStatus status = sample ? queue->enqueue(std::move(sample)) : kCMSimpleQueueError_QueueIsFull;
            if (status == kCMIOHardwareNotRunningError) return;
            if (status == kCMIOHardwareNoError) ++sent;
            else std::this_thread::yield();
        }
    });
    // Waits until buffers really flow, so that the kill hits a stream in use and not one still
    // starting.
    EXPECT_TRUE(peer->waitForContaining("consumed Test Camera", 10s)) << peer->transcript();
    peer->signal(SIGKILL);
    peer->waitForExit(5s);
    producer.join();
    EXPECT_GT(sent.load(), 0);
    EXPECT_TRUE(eventually([&] { return pool->buffersInUse() == 0; })) << pool->buffersInUse() << " still held";
}

// The same sink and the same allowed identifier as in the tests above, but nothing ties this
// process to that identifier.
TEST_F(CMIOHardwareTest, ASinkIsRefusedToAnUnsignedProducer) {
    auto peer = provider({"--allow-sink", "com.lantrel.QuorviMac"});
    const CMIODeviceID device = deviceWithUID("TEST-CAMERA-0001");
    const CMIOStreamID sink = streamNamed(device, "Test Camera Sink");
    // The refusal is the return value of the start itself, so a producer learns of it before it
    // queues anything.
    EXPECT_EQ(hardware->deviceStartStream(device, sink), kCMIOHardwareIllegalOperationError);
    // The peer names this process's pid, which shows that the decision was made about the actual
    // caller.
    EXPECT_TRUE(peer->waitForLine("sink refused Test Camera pid " + std::to_string(::getpid()), 5s));
}

TEST_F(CMIOHardwareTest, AReaderGetsTheSourcePicturesAsSharedMemory) {
    auto peer = provider();
    const CMIODeviceID device = deviceWithUID("TEST-CAMERA-0001");
    const CMIOStreamID source = streamNamed(device, "Test Camera Video");
    auto altered = counter();
    std::shared_ptr<StreamBufferQueue> queue;
    // The callback only counts. The pictures are taken out by the polling further down, so this
    // test does not depend on when callbacks run.
    ASSERT_EQ(hardware->streamCopyBufferQueue(source, [altered] { ++*altered; }, &queue), 0);
    ASSERT_EQ(hardware->deviceStartStream(device, source), 0);
    EXPECT_TRUE(peer->waitForLine("source started Test Camera", 5s));
    EXPECT_EQ(queue->enqueue(nullptr), kCMIOHardwareIllegalOperationError);

    // Ten pictures, 30 ms apart.
    peer->send("send 10 30\n");
    std::vector<int> lumas;
    // The condition does the reading too: each poll empties the queue, and the values add up over
    // the polls until ten are there. Reading along is needed because the service lends only a few
    // pictures at a time and gets one back when the reader lets its sample go.
    ASSERT_TRUE(eventually([&] {
        while (auto sample = queue->dequeue()) {
            const auto& image = sample->imageBuffer();
            EXPECT_EQ(image->width(), 320);
            EXPECT_TRUE(image->isIOSurfaceBacked());
            // The reader shares the memory with the service but must not be able to change the
            // picture.
            EXPECT_FALSE(image->surface()->writable());
            lumas.push_back(image->baseAddress()[0]);
        }
        return lumas.size() == 10;
    }));
    // The first byte of each picture is its number, starting at 0, so this one comparison shows
    // that none was lost, repeated or out of order.
    EXPECT_EQ(lumas, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    // At least one and not ten, because a single callback may stand for several pictures.
    EXPECT_GE(*altered, 1);
    ASSERT_EQ(hardware->deviceStopStream(device, source), 0);
    EXPECT_TRUE(peer->waitForLine("source stopped Test Camera", 5s));
}

// A reader destroys what its callback touches right after stopping the stream, so no callback
// may be running or still waiting to run once the stop returned. The callback empties the
// queue, as a reader does, but takes 10 ms against a picture every 5 ms, so callbacks are
// waiting on the callback queue at the moment of the stop.
TEST_F(CMIOHardwareTest, NoQueueAlteredCallbackRunsOnceTheStopReturned) {
    auto peer = provider();
    const CMIODeviceID device = deviceWithUID("TEST-CAMERA-0001");
    const CMIOStreamID source = streamNamed(device, "Test Camera Video");
    // Shared with the callback, which the hardware may hold beyond the test body. The queue is
    // known only after the call that takes the callback has returned, so it is filled in later,
    // under the lock, and the callback has to cope with it being empty until then.
    struct Calls {
        std::atomic<int> count{0};
        std::atomic<bool> inside{false};
        std::mutex lock;
        std::shared_ptr<StreamBufferQueue> queue;
    };
    auto calls = std::make_shared<Calls>();
    std::shared_ptr<StreamBufferQueue> queue;
    ASSERT_EQ(hardware->streamCopyBufferQueue(source,
                                              [calls] {
                                                  calls->inside = true;
                                                  {
                                                      std::lock_guard guard(calls->lock);
                                                      while (calls->queue && calls->queue->dequeue()) {
                                                      }
                                                  }
                                                  // Sleeps outside the lock but before counting. A
                                                  // callback cut across by the stop therefore shows up
                                                  // in one of two ways: as "inside" still being true,
                                                  // or as a count that rises afterwards.
                                                  std::this_thread::sleep_for(10ms);
                                                  ++calls->count;
                                                  calls->inside = false;
                                              },
                                              &queue),
              0);
    {
        std::lock_guard guard(calls->lock);
        calls->queue = queue;
    }
    for (int round = 0; round < 2; ++round) { // a restarted stream calls back again, and stops again
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(hardware->deviceStartStream(device, source), 0);
        // The count runs on over both rounds, so each round measures from its own start.
        const int before = calls->count;
        peer->send("send 200 5\n");
        // Ten callbacks take at least 100 ms, while 200 pictures at 5 ms take about a second. The
        // stop below therefore normally comes while pictures are still arriving.
        ASSERT_TRUE(eventually([&] { return calls->count >= before + 10; }, 20s)) << calls->count;
        ASSERT_EQ(hardware->deviceStopStream(device, source), 0);
        EXPECT_FALSE(calls->inside);
        const int atStop = calls->count;
        // The backlog of a broken stop would run here, one callback every 10 ms.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(calls->count, atStop) << "round " << round;
        // The first round's line stays in the peer's output, so the second round has to wait for
        // two of them. It also keeps one round's sending from running into the next.
        EXPECT_TRUE(peer->waitForLine("sent 200", 5s, round + 1));
    }
}

// The extension lends a reader three pictures at a time, and a reader empties its queue when
// its callback says pictures arrived. Three pictures left in the queue at the stop, never
// dequeued, must not keep the restarted stream from delivering and calling back.
TEST_F(CMIOHardwareTest, PicturesLeftInAStoppedQueueDoNotStarveARestart) {
    auto peer = provider();
    const CMIODeviceID device = deviceWithUID("TEST-CAMERA-0001");
    const CMIOStreamID source = streamNamed(device, "Test Camera Video");
    // The lock guards the queue pointer, which the test sets while a callback may already be
    // looking at it. The two atomics are also used by the test without the lock.
    struct Reader {
        std::atomic<bool> reading{false}; // before the stop the callback leaves the pictures be
        // Below the number of any picture, since the first one is 0.
        std::atomic<int> highest{-1};
        std::mutex lock;
        std::shared_ptr<StreamBufferQueue> queue;
    };
    auto reader = std::make_shared<Reader>();
    std::shared_ptr<StreamBufferQueue> queue;
    ASSERT_EQ(hardware->streamCopyBufferQueue(source,
                                              [reader] {
                                                  std::lock_guard guard(reader->lock);
                                                  if (!reader->reading || !reader->queue) return;
                                                  while (auto sample = reader->queue->dequeue())
                                                      reader->highest = std::max(
                                                          reader->highest.load(),
                                                          int(sample->imageBuffer()->baseAddress()[0]));
                                              },
                                              &queue),
              0);
    {
        std::lock_guard guard(reader->lock);
        reader->queue = queue;
    }
    ASSERT_EQ(hardware->deviceStartStream(device, source), 0);
    peer->send("send 5 20\n");
    // All five must have been sent before counting, so that the 3 below is where the queue settles
    // and not a number it passes on the way to 5.
    ASSERT_TRUE(peer->waitForLine("sent 5", 10s));
    ASSERT_TRUE(eventually([&] { return queue->count() == 3; })) << queue->count();
    ASSERT_EQ(hardware->deviceStopStream(device, source), 0);
    // Stopping empties the queue, although the reader never dequeued anything; that is what frees
    // the three lent pictures.
    EXPECT_EQ(queue->count(), 0);

    // Set before the restart, so no callback of the second run can leave pictures lying.
    reader->reading = true;
    ASSERT_EQ(hardware->deviceStartStream(device, source), 0);
    peer->send("send 20 20\n");
    // A picture numbered 10 or more lies beyond the first three of the new run. Reaching it means
    // that pictures were given back and lent again, and that the callbacks kept coming.
    EXPECT_TRUE(eventually([&] { return reader->highest >= 10; }))
        << "highest picture read after the restart: " << reader->highest;
    ASSERT_TRUE(peer->waitForLine("sent 20", 10s));
    EXPECT_EQ(hardware->deviceStopStream(device, source), 0);
}

// After the service's death a client still holds the queue and the old ids, and each must answer
// with a status.
TEST_F(CMIOHardwareTest, AQueueStopsWorkingWhenTheServiceDies) {
    auto peer = provider();
    const CMIODeviceID device = deviceWithUID("TEST-CAMERA-0001");
    const CMIOStreamID sink = streamNamed(device, "Test Camera Sink");
    std::shared_ptr<StreamBufferQueue> queue;
    ASSERT_EQ(hardware->streamCopyBufferQueue(sink, nullptr, &queue), 0);
    ASSERT_EQ(hardware->deviceStartStream(device, sink), 0);
    peer->signal(SIGKILL);
    peer->waitForExit(5s);
    // The loss is noticed a little after the process has ended; only then is the status of the
    // next enqueue certain.
    ASSERT_TRUE(eventually([&] { return !queue->isActive(); }));
    auto pool = test::makePool(64, 48);
    // The queue has room, yet refuses the buffer. This is the status on which the producer thread
    // in the earlier test ends.
    EXPECT_EQ(queue->enqueue(test::makeSample(*pool, 1)), kCMIOHardwareNotRunningError);
    // The device went with its service, so even stopping fails, and with the status for a bad
    // device. A client that cleans up after a loss must expect that.
    EXPECT_EQ(hardware->deviceStopStream(device, sink), kCMIOHardwareBadDeviceError);
}

} // namespace
} // namespace qv::camera
