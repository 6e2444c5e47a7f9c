// The device set, driven through the platform interfaces of the provider, its devices and
// their streams in this process.

#include "extension/QuorviProviderSource.h"
#include "tests/support/Eventually.h"

#include "platform/log/MemorySink.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace qv::ext {
namespace {

using namespace std::chrono_literals;
using shared::QVPhoneIdentity;

using qv::test::eventually;

// Gives distinct serials for single digits, for example SERIAL0003 for 3.
std::string serialOf(int n) {
    return "SERIAL000" + std::to_string(n);
}

// Builds the text an application would write: one line for each phone, with serial and name parted
// by a tab and no newline at the end. No phones give an empty text.
std::string listOf(std::initializer_list<int> phones) {
    std::string text;
    for (int n : phones)
        text += (text.empty() ? "" : "\n") + serialOf(n) + "\tPhone " + std::to_string(n);
    return text;
}

class DeviceSetTest : public ::testing::Test {
protected:
    // Names come in the order in which the provider holds its devices, and the tests compare that
    // order too.
    std::vector<std::string> publishedNames() const {
        std::vector<std::string> names;
        for (const auto& d : source->provider()->devices())
            names.push_back(d->localizedName());
        return names;
    }
    // Gives null when no camera has that name, which tests use to check that one is gone.
    std::shared_ptr<camera::CMIOExtensionDevice> published(const std::string& name) const {
        for (const auto& d : source->provider()->devices())
            if (d->localizedName() == name) return d;
        return nullptr;
    }
    // Held, not borrowed: a camera whose reader stops may be withdrawn and let go meanwhile.
    std::shared_ptr<QuorviDeviceSource> deviceSourceOf(const std::string& name) const {
        auto d = published(name);
        EXPECT_TRUE(d) << name;
        auto device = d ? std::static_pointer_cast<QuorviDeviceSource>(d->source()) : nullptr;
        // Callers use the result at once, and a failed expectation does not stop a test. The
        // exception ends it here instead of letting a null pointer be used.
        if (!device) throw std::runtime_error("no camera " + name);
        return device;
    }
    // Writes the phone list into a device as an application would.
    void writeList(const std::string& deviceName, const std::string& text) {
        camera::CMIOExtensionDeviceProperties p;
        p.setPropertyState(QuorviDeviceSource::kPhoneListProperty,
                           camera::CMIOExtensionPropertyState(camera::CMIOExtensionPropertyValue(text)));
        // The list may withdraw the very camera it is written to. The temporary pointer keeps that
        // device alive until the call is over.
        deviceSourceOf(deviceName)->setDeviceProperties(p);
        // Changes to the device set run on the device queue, so waiting here lets a test look at
        // the published cameras straight after the write.
        settle();
    }
    // The device queue has run what was scheduled on it, and what that scheduled in turn.
    void settle() {
        // Each empty block returns after the work queued before it. Three rounds also cover work
        // that queued more work; a longer chain would need more rounds.
        for (int i = 0; i < 3; ++i)
            source->deviceQueue()->sync([] {});
    }
    void startReading(const std::string& name) {
        auto device = deviceSourceOf(name);
        device->sourceStream()->startStream();
        // A failed assertion leaves just this helper, not the test that called it, so the test
        // would go on with a camera that is not being read.
        ASSERT_TRUE(eventually([&] { return device->isSourceStreaming(); }));
    }
    // Does not wait for anything. What follows from the stop happens on the device queue, so tests
    // have to settle or poll before they look.
    void stopReading(const std::string& name) { deviceSourceOf(name)->sourceStream()->stopStream(); }

    // A camera still read when a test ends is stopped, so that its placeholder timer does not
    // outlive the test (and tick while the process's statics are destroyed at exit).
    void TearDown() override {
        if (!source) return; // a test that let its provider go
        for (const auto& d : source->provider()->devices()) {
            // Held: a camera waiting for its reader to stop is withdrawn and let go when it does.
            auto device = std::static_pointer_cast<QuorviDeviceSource>(d->source());
            if (!device || !device->isSourceStreaming()) continue;
            device->sourceStream()->stopStream();
            EXPECT_TRUE(eventually([&] { return !device->isSourceStreaming(); })) << d->localizedName();
        }
    }

    // Declared before the provider source, so that it also catches the line the provider writes
    // while it is being created.
    log::MemorySink logs;
    std::shared_ptr<QuorviProviderSource> source = QuorviProviderSource::create();
};

TEST_F(DeviceSetTest, AtStartOnlyTheBaseCameraWithItsFixedIdentifiers) {
    ASSERT_EQ(publishedNames(), std::vector<std::string>{"Quorvi"});
    auto base = published("Quorvi");
    EXPECT_EQ(base->deviceID(), "4C6F7E1A-2B3C-4D5E-8F90-C0DECAFE0001");
    const auto streams = base->streams();
    ASSERT_EQ(streams.size(), 2u);
    // Video comes first and the sink second. Later tests rely on this order when they pick streams
    // by index.
    EXPECT_EQ(streams[0]->localizedName(), "Quorvi Video");
    EXPECT_EQ(streams[0]->streamID(), "4C6F7E1A-2B3C-4D5E-8F90-C0DECAFE0002");
    EXPECT_EQ(streams[1]->localizedName(), "Quorvi Sink");
    EXPECT_EQ(streams[1]->streamID(), "4C6F7E1A-2B3C-4D5E-8F90-C0DECAFE0003");
    EXPECT_EQ(logs.count("Quorvi extension provider started"), 1);
    auto manufacturer =
        source->providerPropertiesForProperties({camera::CMIOExtensionPropertyProviderManufacturer}).value();
    EXPECT_EQ(manufacturer.manufacturer(), "Quorvi");
}

TEST_F(DeviceSetTest, PhonesReplaceTheBaseCameraAndAnEmptyListBringsItBack) {
    writeList("Quorvi", listOf({1, 2}));
    EXPECT_EQ(publishedNames(), (std::vector<std::string>{"Quorvi – Phone 1", "Quorvi – Phone 2"}));
    // Identifiers are derived from the serial and not from the name: the key itself names the
    // device, and a suffix gives each stream its own. The same phone thus gets the same
    // identifiers whenever its camera is made again.
    const std::string key = "Quorvi.phone." + serialOf(1);
    auto phone = published("Quorvi – Phone 1");
    EXPECT_EQ(phone->deviceID(), QVPhoneIdentity::stableIdentifier(key).text());
    EXPECT_EQ(phone->streams()[0]->streamID(), QVPhoneIdentity::stableIdentifier(key + ".source").text());
    EXPECT_EQ(phone->streams()[1]->streamID(), QVPhoneIdentity::stableIdentifier(key + ".sink").text());
    EXPECT_EQ(deviceSourceOf("Quorvi – Phone 1")->waitingText(), "Quorvi — waiting for Phone 1");
    EXPECT_EQ(logs.count("added phone camera Quorvi – Phone 1"), 1);
    EXPECT_EQ(logs.count("phone camera present — removed Quorvi"), 1);

    // The list belongs to the whole set, so it can be written through any published camera, here
    // one that the empty list then removes.
    writeList("Quorvi – Phone 2", "");
    ASSERT_EQ(publishedNames(), std::vector<std::string>{"Quorvi"});
    EXPECT_EQ(published("Quorvi")->deviceID(), "4C6F7E1A-2B3C-4D5E-8F90-C0DECAFE0001");
    EXPECT_EQ(logs.count("removed phone camera Quorvi – Phone 1"), 1);
    EXPECT_EQ(logs.count("no phone cameras — re-added Quorvi"), 1);
}

TEST_F(DeviceSetTest, AListedCameraIsNeverRebuiltOrRenamed) {
    writeList("Quorvi", listOf({1}));
    auto before = published("Quorvi – Phone 1");
    // Cameras are matched by serial. The new name for the first phone is ignored and its camera
    // stays, while the second line is a new serial and adds one.
    writeList("Quorvi – Phone 1", serialOf(1) + "\tRenamed\n" + serialOf(2) + "\tPhone 2");
    // Compares the objects, not the names, since a rebuilt camera could carry the same name.
    EXPECT_EQ(published("Quorvi – Phone 1"), before);
    EXPECT_FALSE(published("Quorvi – Renamed"));
    EXPECT_TRUE(published("Quorvi – Phone 2"));
}

TEST_F(DeviceSetTest, SixPhonesGiveFourCameras) {
    writeList("Quorvi", listOf({1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(publishedNames(), (std::vector<std::string>{"Quorvi – Phone 1", "Quorvi – Phone 2",
                                                          "Quorvi – Phone 3", "Quorvi – Phone 4"}));
}

TEST_F(DeviceSetTest, SixEntriesGiveTheFirstFourAndTheLimitLineEachTime) {
    // The list text never yields more than four entries; the reconciliation itself still
    // stops at four cameras when handed more.
    std::vector<QVPhoneIdentity::Entry> six;
    for (int n = 1; n <= 6; ++n)
        six.push_back({serialOf(n), "Phone " + std::to_string(n)});
    // Called directly to get round the text parsing, and on the device queue, where the set is
    // otherwise changed.
    source->deviceQueue()->sync([&] { source->applyPhoneList(six); });
    EXPECT_EQ(publishedNames(), (std::vector<std::string>{"Quorvi – Phone 1", "Quorvi – Phone 2", "Quorvi – Phone 3",
                                                          "Quorvi – Phone 4"}));
    // One line for a pass with two phones too many: the pass ends at the fifth and does not report
    // the sixth.
    EXPECT_EQ(logs.count("phone camera limit (4) reached — not adding another"), 1);
    source->deviceQueue()->sync([&] { source->applyPhoneList(six); });
    EXPECT_EQ(publishedNames().size(), 4u);
    EXPECT_EQ(logs.count("phone camera limit (4) reached — not adding another"), 2);
    // Both passes together added four cameras, so the second one recognized those already there.
    EXPECT_EQ(logs.countContaining("added phone camera"), 4);
}

TEST_F(DeviceSetTest, CamerasStillBeingReadCountTowardsTheLimit) {
    writeList("Quorvi", listOf({1, 2, 3, 4}));
    startReading("Quorvi – Phone 1");
    startReading("Quorvi – Phone 2");
    // Phones 3 and 4 are not being read and go at once, which frees two places. Phones 1 and 2 are
    // no longer listed either but keep theirs.
    writeList("Quorvi – Phone 3", listOf({5, 6, 7, 8}));
    // Phones 1 and 2 wait for their readers; 5 and 6 fill the four places; 7 is refused.
    EXPECT_EQ(publishedNames(), (std::vector<std::string>{"Quorvi – Phone 1", "Quorvi – Phone 2",
                                                          "Quorvi – Phone 5", "Quorvi – Phone 6"}));
    EXPECT_EQ(logs.count("phone camera limit (4) reached — not adding another"), 1);
    // Phones 5 and 6 are already present and 7 again finds no room, because the two cameras being
    // read are still there. The refusal is logged once more.
    writeList("Quorvi – Phone 5", listOf({5, 6, 7, 8}));
    EXPECT_EQ(logs.count("phone camera limit (4) reached — not adding another"), 2);

    stopReading("Quorvi – Phone 1");
    ASSERT_TRUE(eventually([&] { return !published("Quorvi – Phone 1"); }));
    settle();
    EXPECT_FALSE(published("Quorvi – Phone 7")); // nothing is added until the list is written again
}

TEST_F(DeviceSetTest, ACameraBeingReadStaysUntilItsReaderStops) {
    writeList("Quorvi", listOf({1}));
    startReading("Quorvi – Phone 1");
    writeList("Quorvi – Phone 1", "");
    // Withdrawing the camera now would take it from under its reader, so it is only marked by
    // serial and the removal waits for the stop.
    EXPECT_TRUE(published("Quorvi – Phone 1"));
    EXPECT_FALSE(published("Quorvi")); // the phone camera still counts
    EXPECT_EQ(source->snapshot().pendingRemoval, std::set<std::string>{serialOf(1)});

    stopReading("Quorvi – Phone 1");
    ASSERT_TRUE(eventually([&] { return publishedNames() == std::vector<std::string>{"Quorvi"}; }));
    settle(); // the base camera is published a moment before the line that says so
    EXPECT_EQ(logs.count("removed phone camera Quorvi – Phone 1"), 1);
    EXPECT_EQ(logs.count("no phone cameras — re-added Quorvi"), 1);
}

TEST_F(DeviceSetTest, APhoneListedAgainWhileBeingReadIsKeptAsItIs) {
    writeList("Quorvi", listOf({1}));
    auto before = published("Quorvi – Phone 1");
    startReading("Quorvi – Phone 1");
    // Leaves phone 1 waiting for removal, as it is unlisted but being read. The next write goes
    // through phone 2 and lists phone 1 again, which has to clear that mark.
    writeList("Quorvi – Phone 1", listOf({2}));
    writeList("Quorvi – Phone 2", listOf({1, 2}));
    EXPECT_TRUE(source->snapshot().pendingRemoval.empty());
    stopReading("Quorvi – Phone 1");
    settle();
    // There is no event to wait for when nothing should happen. The pause between the two rounds
    // gives a removal that was wrongly left pending time to show.
    std::this_thread::sleep_for(50ms);
    settle();
    EXPECT_EQ(published("Quorvi – Phone 1"), before);
}

TEST_F(DeviceSetTest, TheBaseCameraBeingReadStaysUntilItsReaderStops) {
    // The base camera follows the same rule as a phone camera: while it is read it stays next to
    // the phones that replace it, and its removal is remembered in a flag of its own.
    startReading("Quorvi");
    writeList("Quorvi", listOf({1}));
    EXPECT_EQ(publishedNames(), (std::vector<std::string>{"Quorvi", "Quorvi – Phone 1"}));
    EXPECT_TRUE(source->snapshot().baseRemovalPending);

    // An empty list in between cancels the pending removal.
    writeList("Quorvi", "");
    EXPECT_FALSE(source->snapshot().baseRemovalPending);
    EXPECT_EQ(publishedNames(), std::vector<std::string>{"Quorvi"});
    // The removal was cancelled while the reader was still there, so this stop must not bring it
    // back to life.
    stopReading("Quorvi");
    settle();
    EXPECT_EQ(publishedNames(), std::vector<std::string>{"Quorvi"});

    startReading("Quorvi");
    writeList("Quorvi", listOf({1}));
    stopReading("Quorvi");
    // The line is written just after the camera goes, so wait for both.
    ASSERT_TRUE(eventually([&] {
        return publishedNames() == std::vector<std::string>{"Quorvi – Phone 1"} &&
               logs.count("phone camera present — removed Quorvi") >= 1;
    }));
    // The count covers the whole test. The first, cancelled removal must not have written the
    // line, so the one here belongs to the second.
    EXPECT_EQ(logs.count("phone camera present — removed Quorvi"), 1);
}

TEST_F(DeviceSetTest, TheBaseCameraComesBackAsANewObjectWithTheSameIdentifiers) {
    // Holding the first object keeps its memory in use, so the new one cannot land at the same
    // address and the comparison below means something.
    auto first = source->snapshot().baseDevice;
    writeList("Quorvi", listOf({1}));
    writeList("Quorvi – Phone 1", "");
    auto second = source->snapshot().baseDevice;
    EXPECT_NE(first, second);
    EXPECT_EQ(second->device()->deviceID(), first->device()->deviceID());
    EXPECT_EQ(second->sourceStream()->stream()->streamID(), first->sourceStream()->stream()->streamID());
    EXPECT_EQ(second->sinkStream()->stream()->streamID(), first->sinkStream()->stream()->streamID());
}

TEST_F(DeviceSetTest, SerialsDifferingOnlyInCaseShareTheirIdentifiers) {
    // No list is written here. The identity is computed straight from a serial and a name, and the
    // identifiers must not depend on the serial's case.
    const auto lower = QuorviProviderSource::phoneIdentity({"abcd1234", "A"});
    const auto upper = QuorviProviderSource::phoneIdentity({"ABCD1234", "A"});
    EXPECT_EQ(lower.deviceID, upper.deviceID);
    EXPECT_EQ(lower.sourceStreamID, upper.sourceStreamID);
    EXPECT_EQ(lower.sinkStreamID, upper.sinkStreamID);
}

TEST_F(DeviceSetTest, CallbacksOfADeviceThatOutlivedItsProviderDoNothing) {
    // Keeps the device alive past its provider source, as a client in the middle of a call might.
    auto base = source->snapshot().baseDevice;
    std::weak_ptr<QuorviProviderSource> weak = source;
    source.reset();
    // Shows that the device's callbacks do not own the provider source; a strong reference in them
    // would keep it alive here.
    EXPECT_TRUE(weak.expired());
    // Callbacks of a device that outlived its provider source do nothing.
    camera::CMIOExtensionDeviceProperties p;
    p.setPropertyState(QuorviDeviceSource::kPhoneListProperty,
                       camera::CMIOExtensionPropertyState(camera::CMIOExtensionPropertyValue(listOf({1}))));
    base->setDeviceProperties(p);
    // Called directly, so the callback must still be set. There is nothing left to compare: the
    // test passes if both calls return without touching the source that is gone.
    base->onSourceStopped();
}

} // namespace
} // namespace qv::ext
