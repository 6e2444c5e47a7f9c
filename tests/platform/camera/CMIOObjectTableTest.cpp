#include "platform/camera/CMIOObjectTable.h"

#include <gtest/gtest.h>

namespace qv::camera {
namespace {

using message::Model;
using message::ModelDevice;
using message::ModelStream;

ModelDevice device(uint32_t id, std::vector<uint32_t> streams) {
    ModelDevice d{id, "UID-" + std::to_string(id), "Camera " + std::to_string(id), {}};
    for (auto s : streams)
        d.streams.push_back({s, "S-" + std::to_string(s), "Stream " + std::to_string(s),
                             s % 2 ? kCMIOStreamDirectionSource : kCMIOStreamDirectionSink});
    return d;
}

std::vector<uint32_t> selectors(const std::vector<CMIOObjectTable::Change>& changes, CMIOObjectID object) {
    std::vector<uint32_t> out;
    for (const auto& c : changes)
        if (c.object == object) out.push_back(c.address.mSelector);
    return out;
}

// Ids follow the objects: kept while they stay in the model of one connection, new for one
// that left and came back and for everything of a new connection; the changes name the lists
// that changed and nothing else.
TEST(CMIOObjectTableTest, IdsFollowTheObjectsAndChangesNameTheListsThatChanged) {
    CMIOObjectTable table;
    auto changes = table.apply(Model{{device(10, {11, 12})}}, 1);
    ASSERT_EQ(table.devices().size(), 1u);
    const CMIOObjectID camera = table.devices()[0];
    const CMIOObjectID stream = *table.local(1, 11);
    EXPECT_NE(camera, kCMIOObjectSystemObject);
    EXPECT_EQ(selectors(changes, kCMIOObjectSystemObject), std::vector<uint32_t>{kCMIOHardwarePropertyDevices});

    // The same model again: nothing changed.
    EXPECT_TRUE(table.apply(Model{{device(10, {11, 12})}}, 1).empty());

    // A second device, and the first loses a stream.
    changes = table.apply(Model{{device(10, {11}), device(20, {21})}}, 1);
    EXPECT_EQ(table.devices()[0], camera);
    EXPECT_EQ(*table.local(1, 11), stream);
    EXPECT_FALSE(table.local(1, 12));
    EXPECT_EQ(selectors(changes, kCMIOObjectSystemObject), std::vector<uint32_t>{kCMIOHardwarePropertyDevices});
    EXPECT_EQ(selectors(changes, camera), std::vector<uint32_t>{kCMIODevicePropertyStreams});

    // The first leaves and comes back: a new id, never an old one.
    const CMIOObjectID second = table.devices()[1];
    table.apply(Model{{device(20, {21})}}, 1);
    EXPECT_FALSE(table.contains(camera));
    EXPECT_FALSE(table.remote(camera));
    table.apply(Model{{device(20, {21}), device(10, {11})}}, 1);
    const CMIOObjectID back = *table.local(1, 10);
    EXPECT_NE(back, camera);
    EXPECT_NE(back, second);

    // Another connection with the same remote ids: every id new; no connection: no devices.
    table.apply(Model{{device(20, {21})}}, 2);
    EXPECT_NE(table.devices()[0], second);
    EXPECT_FALSE(table.local(1, 20));
    changes = table.apply(Model{}, 0);
    EXPECT_TRUE(table.devices().empty());
    EXPECT_EQ(selectors(changes, kCMIOObjectSystemObject), std::vector<uint32_t>{kCMIOHardwarePropertyDevices});
}

TEST(CMIOObjectTableTest, AnswersWhatTheModelHoldsForCurrentObjectsOnly) {
    CMIOObjectTable table;
    table.apply(Model{{device(10, {11, 12})}}, 1);
    const auto camera = *table.remote(*table.local(1, 10));
    const auto source = *table.remote(*table.local(1, 11));
    const auto sink = *table.remote(*table.local(1, 12));

    struct Case {
        CMIOObjectTable::Remote object;
        uint32_t selector;
        std::optional<CMIOPropertyValue> expected;
    };
    const std::vector<Case> cases = {
        {camera, kCMIOObjectPropertyName, CMIOPropertyValue(std::string("Camera 10"))},
        {camera, kCMIODevicePropertyDeviceUID, CMIOPropertyValue(std::string("UID-10"))},
        {camera, kCMIODevicePropertyStreams,
         CMIOPropertyValue(std::vector<CMIOObjectID>{*table.local(1, 11), *table.local(1, 12)})},
        {camera, kCMIOStreamPropertyDirection, std::nullopt}, // asked of the device's source
        {source, kCMIOObjectPropertyName, CMIOPropertyValue(std::string("Stream 11"))},
        {source, kCMIOStreamPropertyDirection, CMIOPropertyValue(kCMIOStreamDirectionSource)},
        {sink, kCMIODevicePropertyDeviceUID, CMIOPropertyValue(std::string("S-12"))},
        {sink, kCMIODevicePropertyStreams, std::nullopt},
        {{2, 10}, kCMIOObjectPropertyName, std::nullopt}, // of another connection
    };
    for (const auto& c : cases)
        EXPECT_EQ(table.modelAnswer(c.object, c.selector), c.expected)
            << "object " << c.object.id << " selector " << c.selector;

    EXPECT_EQ(table.streamDirection(source), kCMIOStreamDirectionSource);
    EXPECT_EQ(table.streamDirection(sink), kCMIOStreamDirectionSink);
    EXPECT_FALSE(table.streamDirection(camera));
    table.apply(Model{}, 0);
    EXPECT_FALSE(table.streamDirection(source));
    EXPECT_FALSE(table.modelAnswer(camera, kCMIOObjectPropertyName));
}

} // namespace
} // namespace qv::camera
