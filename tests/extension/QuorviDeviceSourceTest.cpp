// One device source and its streams through the platform interfaces, in this process.

#include "extension/QuorviDeviceSource.h"

#include "platform/log/MemorySink.h"
#include "platform/media/FourCC.h"

#include <gtest/gtest.h>

#include <thread>

namespace qv::ext {
namespace {

using namespace std::chrono_literals;
using media::CMTime;

// The font caches the placeholder text filled are released at the end, so that leak checks
// see a clean exit.
class FontCaches : public ::testing::Environment {
public:
    void TearDown() override { media::BitmapContext::releaseFontCaches(); }
};
// Registration happens while statics are initialized, before the tests run, and the variable
// exists just to make that happen. GoogleTest takes ownership of the environment and deletes it,
// so nothing here may.
[[maybe_unused]] const auto* fontCaches = ::testing::AddGlobalTestEnvironment(new FontCaches);

// The values are positional, so their order has to follow the struct. The flag decides whether the
// device offers and stores the phone list.
QuorviDeviceSource::Identity identity(bool acceptsPhoneList = true) {
    return {"Test",
            "11111111-2222-3333-4444-555555555555",
            "11111111-2222-3333-4444-555555555556",
            "11111111-2222-3333-4444-555555555557",
            "waiting",
            acceptsPhoneList};
}

// Takes any property value, not just text, so that tests can also send the wrong type under the
// phone list's key.
camera::CMIOExtensionDeviceProperties phoneListProperty(camera::CMIOExtensionPropertyValue value) {
    camera::CMIOExtensionDeviceProperties p;
    p.setPropertyState(QuorviDeviceSource::kPhoneListProperty,
                       camera::CMIOExtensionPropertyState(std::move(value)));
    return p;
}

std::string phoneListOf(QuorviDeviceSource& device) {
    auto props = device.devicePropertiesForProperties({QuorviDeviceSource::kPhoneListProperty}).value();
    const auto* state = props.propertyState(QuorviDeviceSource::kPhoneListProperty);
    return state && state->as<std::string>() ? *state->as<std::string>() : "<none>";
}

class DeviceSourceTest : public ::testing::Test {
protected:
    // Declared before the device, so it is already there when the device is created and is
    // destroyed after the fixture lets the device go.
    log::MemorySink logs;
    std::shared_ptr<QuorviDeviceSource> device = QuorviDeviceSource::create(identity());
    std::vector<std::string> lists;
    // The pictures the camera made within a window of wall time.
    uint64_t producedWithin(std::chrono::milliseconds window) {
        // Works on the difference of the running picture count, so pictures made before the call
        // do not matter.
        const uint64_t before = device->counters().sequence;
        std::this_thread::sleep_for(window);
        return device->counters().sequence - before;
    }
    void SetUp() override {
        device->onPhoneList = [this](const std::string& text) { lists.push_back(text); };
    }
};

// The programs reading the camera's system outputs, one a line; a name cannot break its line.
TEST_F(DeviceSourceTest, TheReaderNamesPropertyListsTheReadersOneALine) {
    const auto readerNames = [&] {
        auto props = device->devicePropertiesForProperties({"4cc_qvrn_glob_0000"});
        const auto* state = props ? props->propertyState("4cc_qvrn_glob_0000") : nullptr;
        return state ? state->as<std::string>() : std::nullopt;
    };
    EXPECT_EQ(readerNames(), std::string());
    device->setReaderNames({"Firefox", "OBS\nStudio", "gst-launch-1.0"});
    EXPECT_EQ(readerNames(), std::string("Firefox\nOBS Studio\ngst-launch-1.0"));
    device->setReaderNames({});
    EXPECT_EQ(readerNames(), std::string());
    // Applications cannot write it.
    camera::CMIOExtensionDeviceProperties written;
    written.setPropertyState("4cc_qvrn_glob_0000",
                             camera::CMIOExtensionPropertyState(camera::CMIOExtensionPropertyValue(std::string("x"))));
    EXPECT_TRUE(device->setDeviceProperties(written));
    EXPECT_EQ(readerNames(), std::string());
}

TEST_F(DeviceSourceTest, DevicePropertiesAndTheStoredCanonicalPhoneList) {
    EXPECT_EQ(
        device->availableProperties(),
        (camera::CMIOExtensionPropertySet{camera::CMIOExtensionPropertyDeviceTransportType,
                                          camera::CMIOExtensionPropertyDeviceModel, "4cc_qvdl_glob_0000",
                                          "4cc_qvrn_glob_0000"}));
    auto props = device
                     ->devicePropertiesForProperties({camera::CMIOExtensionPropertyDeviceTransportType,
                                                      camera::CMIOExtensionPropertyDeviceModel})
                     .value();
    EXPECT_EQ(props.transportType(), int64_t(media::FourCC::make("usb ")));
    EXPECT_EQ(props.model(), "Quorvi iPhone Camera");
    EXPECT_EQ(phoneListOf(*device), "");

    device->setDeviceProperties(phoneListProperty(std::string(" abcd1234 \tDesk\t\tPhone\n\nbad_serial\tX")));
    EXPECT_EQ(phoneListOf(*device), "ABCD1234\tDesk Phone");
    EXPECT_EQ(lists, std::vector<std::string>{"ABCD1234\tDesk Phone"});
}

TEST_F(DeviceSourceTest, ValuesThatAreNotTextAreIgnored) {
    device->setDeviceProperties(phoneListProperty(std::string("ABCD1234\tDesk")));
    device->setDeviceProperties(phoneListProperty(int64_t(7)));
    device->setDeviceProperties(phoneListProperty(CMTime::make(1, 30)));
    // A state without a value and, further down, a set without the property at all are two
    // different ways of sending nothing. Neither clears the stored list; an empty text would be
    // needed for that.
    camera::CMIOExtensionDeviceProperties absent;
    absent.setPropertyState(QuorviDeviceSource::kPhoneListProperty, camera::CMIOExtensionPropertyState());
    device->setDeviceProperties(absent);
    device->setDeviceProperties(camera::CMIOExtensionDeviceProperties());
    // The one entry is from the first write. None of the four that followed reached the callback.
    EXPECT_EQ(lists.size(), 1u);
    EXPECT_EQ(phoneListOf(*device), "ABCD1234\tDesk");
}

TEST_F(DeviceSourceTest, APhoneListIsCutTo4096CharactersBeforeParsing) {
    // 4095 characters of padding and one "é" (two bytes, one character) before a record: the
    // record lies beyond the cut and is lost; 4094 and it survives in part.
    const std::string record = "\nABCD1234\tDesk";
    // 4090 newlines and six two-byte characters make exactly 4096 characters in 4102 bytes, so the
    // record begins just past the cut and nothing usable remains.
    std::string text = std::string(4090, '\n') + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9" + record;
    ASSERT_GT(text.size(), 4096u + record.size());
    device->setDeviceProperties(phoneListProperty(text));
    EXPECT_EQ(phoneListOf(*device), "");

    // Five thousand characters: a valid record at the start, junk after it.
    std::string longList = "ABCD1234\tDesk\n" + std::string(5000 - 14, 'x');
    // The record with its newline takes 14 characters, so 4082 of the x characters survive the
    // cut. They form a line that is no valid record and is dropped without harming the first.
    device->setDeviceProperties(phoneListProperty(longList));
    EXPECT_EQ(phoneListOf(*device), "ABCD1234\tDesk");

    // A record cut in its name keeps the part before the cut.
    std::string cut = std::string(4096 - 13, '\n') + "ABCD1234\tDesk Phone";
    // Serial, tab and "Desk" are 13 characters and follow 4083 newlines, which puts the cut at
    // 4096 right after "Desk".
    device->setDeviceProperties(phoneListProperty(cut));
    EXPECT_EQ(phoneListOf(*device), "ABCD1234\tDesk");
}

TEST(DeviceSource, ADeviceThatTakesNoPhoneListNeitherOffersNorStoresIt) {
    auto device = QuorviDeviceSource::create(identity(false));
    int calls = 0;
    device->onPhoneList = [&](const std::string&) { ++calls; };
    EXPECT_EQ(device->availableProperties().count("4cc_qvdl_glob_0000"), 0u);
    device->setDeviceProperties(phoneListProperty(std::string("ABCD1234\tDesk")));
    EXPECT_EQ(calls, 0);
    // The property is missing altogether, which is not the same as an empty list.
    EXPECT_EQ(phoneListOf(*device), "<none>");
}

TEST_F(DeviceSourceTest, TheSourceStreamsFormatAndFrameDurationChanges) {
    auto& source = *device->sourceStream();
    // Applies a change with either part left out and returns the counters as they stand
    // afterwards, so each step below can check the state it led to.
    auto set = [&](std::optional<int64_t> index, std::optional<CMTime> duration) {
        camera::CMIOExtensionStreamProperties p;
        p.setActiveFormatIndex(index);
        p.setFrameDuration(duration);
        EXPECT_TRUE(source.setStreamProperties(p));
        return device->counters();
    };
    EXPECT_EQ(source.formats().size(), 3u);
    EXPECT_EQ(source.formats()[1].validFrameDurations,
              (std::vector<CMTime>{CMTime::make(1, 30), CMTime::make(1, 50), CMTime::make(1, 60)}));
    // The longest duration belongs to the lowest rate: the maximum is 1/30 s and the minimum 1/60
    // s.
    EXPECT_EQ(source.formats()[0].maxFrameDuration, CMTime::make(1, 30));
    EXPECT_EQ(source.formats()[0].minFrameDuration, CMTime::make(1, 60));

    auto c = set(1, std::nullopt);
    EXPECT_EQ(c.activeSourceFormatIndex, 1);
    EXPECT_EQ(c.activeFrameDuration, CMTime::make(1, 30));
    EXPECT_EQ(logs.count("source format → [1] 3840x2160 @ 30.00 fps"), 1);

    // A bad index does not void the request. The source keeps format 1 and still applies the
    // duration, snapped from 1/55 to 1/60. The sink treats a bad index differently and clamps it.
    c = set(3, CMTime::make(1, 55));
    EXPECT_EQ(logs.count("invalid activeFormatIndex 3 — keeping 1"), 1);
    EXPECT_EQ(c.activeSourceFormatIndex, 1);
    EXPECT_EQ(c.activeFrameDuration, CMTime::make(1, 60));
    EXPECT_EQ(logs.count("source format → [1] 3840x2160 @ 60.00 fps"), 1);

    set(0, CMTime::make(1, 60));
    set(0, CMTime::make(1, 60));
    set(std::nullopt, CMTime::make(1, 58)); // snaps to what it already is
    // Of the three requests just made, the first alone changes something. Repeating it, or asking
    // for 1/58, which snaps to the 1/60 already active, must not announce the format again.
    EXPECT_EQ(logs.countContaining("source format → [0]"), 1);

    auto read = source
                    .streamPropertiesForProperties({camera::CMIOExtensionPropertyStreamActiveFormatIndex,
                                                    camera::CMIOExtensionPropertyStreamFrameDuration})
                    .value();
    EXPECT_EQ(read.activeFormatIndex(), 0);
    EXPECT_EQ(read.frameDuration(), CMTime::make(1, 60));
}

TEST_F(DeviceSourceTest, TheSinkStreamClampsItsIndexAndAnswersItsQueueProperties) {
    auto& sink = *device->sinkStream();
    struct Case {
        int64_t requested;
        int stored;
    };
    // Out-of-range indices go to the nearest end of the three formats: -5 becomes 0 and 9 becomes
    // 2. They are not refused as on the source stream.
    for (const Case& c : {Case{-5, 0}, Case{9, 2}, Case{1, 1}}) {
        camera::CMIOExtensionStreamProperties p;
        p.setActiveFormatIndex(c.requested);
        p.setFrameDuration(CMTime::make(1, 30)); // ignored
        EXPECT_TRUE(sink.setStreamProperties(p));
        EXPECT_EQ(sink.activeFormatIndex(), c.stored);
        auto read = sink.streamPropertiesForProperties(sink.availableProperties()).value();
        EXPECT_EQ(read.activeFormatIndex(), c.stored);
        // Still 1/60 although 1/30 was just requested: the sink accepts the call but does not take
        // the duration over.
        EXPECT_EQ(read.frameDuration(), CMTime::make(1, 60));
        EXPECT_EQ(read.sinkBufferQueueSize(), 8);
        EXPECT_EQ(read.sinkBuffersRequiredForStartup(), 1);
        EXPECT_EQ(read.sinkBufferUnderrunCount(), 0);
        EXPECT_EQ(read.sinkEndOfData(), 0);
    }
    EXPECT_EQ(device->counters().activeSourceFormatIndex, 0); // the sink's index changes nothing else
}

TEST_F(DeviceSourceTest, TheSinkStartsOnlyForAnAuthorizedClient) {
    auto& sink = *device->sinkStream();
    // No client has been authorized yet, and that is what the start fails on. Authorization has to
    // come first.
    auto started = sink.startStream();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().domain, "Quorvi");
    EXPECT_EQ(started.error().code, 1);

    auto stranger =
        std::make_shared<camera::CMIOExtensionClient>("c1", 4242, std::string("com.example.Other"));
    EXPECT_FALSE(sink.authorizedToStartStreamForClient(stranger));
    EXPECT_EQ(logs.count("sink start refused for com.example.Other (pid 4242)"), 1);
    EXPECT_FALSE(sink.startStream());

    auto app =
        std::make_shared<camera::CMIOExtensionClient>("c2", 4343, std::string("com.lantrel.QuorviMac"));
    EXPECT_TRUE(sink.authorizedToStartStreamForClient(app));
    // Asking for a second client after one was accepted must not disturb the first, or a
    // stranger's attempt could keep the application from starting.
    EXPECT_FALSE(sink.authorizedToStartStreamForClient(stranger));
    EXPECT_EQ(sink.client(), app); // a refusal leaves the recorded client
    EXPECT_TRUE(sink.startStream());
    EXPECT_TRUE(device->counters().sinkStreaming);
    EXPECT_EQ(logs.count("sink stream started by com.lantrel.QuorviMac"), 1);
    EXPECT_TRUE(sink.stopStream());
    EXPECT_FALSE(device->counters().sinkStreaming);
    // Stopping forgets the client, so an authorization is good for one run and the next start
    // fails until a client is authorized again.
    EXPECT_EQ(sink.client(), nullptr);
    EXPECT_FALSE(sink.startStream());
}

TEST_F(DeviceSourceTest, ASourceStartedWithoutLiveFramesSendsThePlaceholderFromTheFirstTick) {
    // Unpublished, the frames go nowhere, but they are made and counted.
    EXPECT_TRUE(device->sourceStream()->startStream());
    // Pictures are made on a timer, so the test polls for them and gives up after five seconds. At
    // 15 a second the wanted number takes about one second.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (device->counters().sequence < 15 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    const auto c = device->counters();
    EXPECT_GE(c.sequence, 15u);
    // The placeholder is drawn once and reused for the pictures after it, although at least 15
    // went out.
    EXPECT_EQ(c.placeholderDrawCount, 1);
    EXPECT_EQ(logs.count("source stream started"), 1);
    int stopped = 0;
    device->onSourceStopped = [&] { ++stopped; };
    device->sourceStream()->stopStream();
    // The second stop finds the stream already stopped and has to be silent: one callback and one
    // log line for both calls.
    device->sourceStream()->stopStream();
    EXPECT_FALSE(device->isSourceStreaming());
    EXPECT_EQ(stopped, 1);
    EXPECT_EQ(logs.count("source stream stopped"), 1);
}

TEST_F(DeviceSourceTest, KeptProducingForASystemDeviceTheCameraSendsWithoutCountingAsRead) {
    device->setKeepProducing(true);
    // Half a second at that rate gives about seven pictures; asking for three leaves room for a
    // slow machine.
    EXPECT_GE(producedWithin(500ms), 3u); // placeholder pictures, 15 a second
    EXPECT_FALSE(device->isSourceStreaming());

    // A reader comes and goes: the pictures go on, and its stop is reported as usual.
    int stopped = 0;
    device->onSourceStopped = [&] { ++stopped; };
    EXPECT_TRUE(device->sourceStream()->startStream());
    EXPECT_TRUE(device->isSourceStreaming());
    device->sourceStream()->stopStream();
    EXPECT_FALSE(device->isSourceStreaming());
    EXPECT_EQ(stopped, 1);
    // The reader's stop ends the streaming but not the production, because the camera is still
    // told to keep producing. The two reasons to run are independent, and either is enough.
    EXPECT_GE(producedWithin(500ms), 3u);

    device->setKeepProducing(false);
    (void)device->counters(); // the change has run
    EXPECT_EQ(producedWithin(300ms), 0u);
}

TEST_F(DeviceSourceTest, OnceShutDownTheCameraMakesNoPictureWhateverItIsAsked) {
    device->setKeepProducing(true);
    EXPECT_TRUE(device->sourceStream()->startStream());
    EXPECT_GE(producedWithin(500ms), 3u);

    device->shutDown();
    // What the streams and the system cameras may still ask after the end was decided.
    device->setKeepProducing(false);
    device->setKeepProducing(true);
    device->sourceStream()->stopStream();
    // The start still reports success after the shutdown; what is missing is the pictures, not the
    // answer.
    EXPECT_TRUE(device->sourceStream()->startStream());
    EXPECT_EQ(producedWithin(300ms), 0u);
}

} // namespace
} // namespace qv::ext
