// The programs reading the cameras, as the application follows them: the reader-names
// property of each device of a camera extension served over a real socket.

#include "app/feed/CameraReadersWatch.h"
#include "tests/app/feed/FeedTestBed.h"

namespace qv::feed::test {
namespace {

// A device publishing the names of its readers, one a line, and telling its listeners.
class ReadDevice : public camera::CMIOExtensionDeviceSource {
public:
    static inline const camera::CMIOExtensionProperty kReaderNames = "4cc_qvrn_glob_0000";

    static std::shared_ptr<ReadDevice> create(std::string name, std::string uid) {
        // The source has to exist before the device, which takes it as an argument, so `device`
        // stays null until the next line. Make instances through create(), since setReaders() uses
        // `device` unchecked.
        auto d = std::make_shared<ReadDevice>();
        d->device = camera::CMIOExtensionDevice::create(std::move(name), std::move(uid), std::nullopt, d);
        return d;
    }
    void setReaders(std::string text) {
        {
            // The lock ends before the notification below: devicePropertiesForProperties() takes
            // the same non-recursive mutex, so a read set off by the notification while it was
            // held could deadlock. Storing first also means such a read finds the new text.
            std::lock_guard lock(textLock);
            text_ = text;
        }
        device->notifyPropertiesChanged(
            {{kReaderNames, camera::CMIOExtensionPropertyState(camera::CMIOExtensionPropertyValue(text))}});
    }

    camera::CMIOExtensionPropertySet availableProperties() override { return {kReaderNames}; }
    sys::Result<camera::CMIOExtensionDeviceProperties, camera::CMIOExtensionError>
    devicePropertiesForProperties(const camera::CMIOExtensionPropertySet& properties) override {
        camera::CMIOExtensionDeviceProperties out;
        std::lock_guard lock(textLock);
        // Answers only when asked for this property; before the first setReaders() the value is an
        // empty text, not a missing one.
        if (properties.count(kReaderNames))
            out.setPropertyState(kReaderNames,
                                 camera::CMIOExtensionPropertyState(camera::CMIOExtensionPropertyValue(text_)));
        return out;
    }
    sys::Result<void, camera::CMIOExtensionError> setDeviceProperties(const camera::CMIOExtensionDeviceProperties&) override {
        return {};
    }

    std::shared_ptr<camera::CMIOExtensionDevice> device;

private:
    std::mutex textLock;
    std::string text_; // guarded by textLock
};

class CameraReadersWatchTest : public FeedTestBed {
protected:
    void TearDown() override {
        // Stops the watch while the extension is still being served, as the base class ends the
        // service. The parsing test never creates a watch, hence the null check.
        if (watch) watch->stop();
        FeedTestBed::TearDown();
    }
    bool told(const std::vector<std::string>& names) {
        // Compares only the newest entry, so an extra or intermediate change would pass here; the
        // count at the end of the test catches those.
        return dispatch::MainQueue::shared().pumpUntil([&] { return !changes.empty() && changes.back() == names; }, 5s);
    }
    std::shared_ptr<CameraReadersWatch> watch;
    // Has no lock, so it relies on onChange running on the main queue that told() pumps.
    std::vector<std::vector<std::string>> changes;
};

TEST_F(CameraReadersWatchTest, ParsesOneNameALineEachOnce) {
    using Names = std::vector<std::string>;
    EXPECT_EQ(CameraReadersWatch::parse(""), Names{});
    EXPECT_EQ(CameraReadersWatch::parse("Firefox"), Names{"Firefox"});
    // The blank line, the second Firefox and the trailing newline add nothing; names keep the
    // order of their first appearance.
    EXPECT_EQ(CameraReadersWatch::parse("Firefox\nOBS\n\nFirefox\n"), (Names{"Firefox", "OBS"}));
}

TEST_F(CameraReadersWatchTest, TellsTheReadersOfEveryCameraAsTheyComeAndGo) {
    auto desk = ReadDevice::create("Quorvi \u2013 Desk", "D35C0000-0000-4000-8000-000000000001");
    auto other = BareDevice::create("Some Camera", "0THE0000-0000-4000-8000-000000000002", false); // no 'qvrn'
    ASSERT_TRUE(extension->provider()->addDevice(desk->device));
    ASSERT_TRUE(extension->provider()->addDevice(other->device));
    watch = CameraReadersWatch::create(hardware);
    watch->onChange = [&](const std::vector<std::string>& names) { changes.push_back(names); };
    // Set before start(), so the watch must pick up a value that is already there.
    desk->setReaders("Firefox");
    watch->start();
    EXPECT_TRUE(told({"Firefox"}));

    desk->setReaders("Firefox\nOBS");
    EXPECT_TRUE(told({"Firefox", "OBS"}));

    // A camera that comes later is listened to too; a name reading both is told once.
    auto kitchen = ReadDevice::create("Quorvi \u2013 Kitchen", "K17C0000-0000-4000-8000-000000000003");
    ASSERT_TRUE(extension->provider()->addDevice(kitchen->device));
    kitchen->setReaders("OBS\ngst-launch-1.0");
    EXPECT_TRUE(told({"Firefox", "OBS", "gst-launch-1.0"}));

    // A camera that goes takes its readers with it.
    ASSERT_TRUE(extension->provider()->removeDevice(desk->device));
    // Firefox was read only from the desk camera and goes; OBS stays because the kitchen camera
    // still names it.
    EXPECT_TRUE(told({"OBS", "gst-launch-1.0"}));
    kitchen->setReaders("");
    EXPECT_TRUE(told({}));
    // One entry for each told() above. Adding the kitchen camera while its text was still empty
    // left the merged list as it was, so it must not add a sixth.
    EXPECT_EQ(changes.size(), 5u) << "a change told twice";
}

} // namespace
} // namespace qv::feed::test
