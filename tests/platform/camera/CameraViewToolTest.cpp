// quorvi-camera-view against a camera service in this process.

#include "tests/platform/camera/double/CameraTestSupport.h"
#include "tests/platform/camera/double/TestCameraExtension.h"
#include "tests/support/ChildProgram.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace qv::camera {
namespace {

using namespace std::chrono_literals;

// Runs the quorvi-camera-view program as a child process against a camera service hosted here, and
// checks its printed lines, its exit status and what it leaves behind. Each test gets a fresh
// service with one camera. Arguments go through the tool and the socket to that camera, and
// results come back as output, as a changed setting on the device or as files. A test that feeds
// pictures first waits until the tool has started the source.
class CameraViewToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        extension = test::TestCameraExtension::create();
        device = extension->addDevice({"Test Camera", "TEST-CAMERA-0001", std::nullopt});
        ASSERT_TRUE(CMIOExtensionProvider::startService(extension->provider(), folder.socket()));
    }
    void TearDown() override { CMIOExtensionProvider::stopService(extension->provider()); }

    // Puts the socket ahead of the test's own arguments, so the tool never reaches a service at
    // the default path.
    std::unique_ptr<qv::test::ChildProgram> view(std::vector<std::string> args) {
        args.insert(args.begin(), {"--socket", folder.socket().string()});
        return std::make_unique<qv::test::ChildProgram>(qv::test::builtProgram("quorvi-camera-view"), args);
    }

    test::TempFolder folder;
    std::shared_ptr<test::TestCameraExtension> extension;
    std::shared_ptr<test::TestCameraDevice> device;
};

TEST_F(CameraViewToolTest, ListsEveryCameraWithItsStreamsAndFormats) {
    // Added while the service is already running; the tool connects afterwards and must list it
    // too.
    extension->addDevice({"Second", "SECOND-0001", std::nullopt});
    auto tool = view({"--list"});
    ASSERT_EQ(tool->waitForExit(10s), 0) << tool->transcript();
    // For the second camera only the heading is expected; it marks the point where the first
    // camera's block has ended.
    const std::vector<std::string> expected = {
        "Test Camera  (UID TEST-CAMERA-0001)",
        "  source  Test Camera Video  (UID TEST-CAMERA-0001.source)",
        "      420v 1920x1080 @ 30, 60 fps",
        "      420v 1280x720 @ 30, 60 fps",
        "  sink    Test Camera Sink  (UID TEST-CAMERA-0001.sink)",
        "      420v 1920x1080 @ 30, 60 fps",
        "      420v 1280x720 @ 30, 60 fps",
        "Second  (UID SECOND-0001)",
    };
    // The output may still be on its way when the program has ended.
    ASSERT_TRUE(tool->waitForLine(expected.back(), 5s)) << tool->transcript();
    auto lines = tool->lines();
    // Guards the indexing in the loop below.
    ASSERT_GE(lines.size(), expected.size()) << tool->transcript();
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(lines[i], expected[i]);
}

TEST_F(CameraViewToolTest, SetsThePhoneListOfACameraNamedByUID) {
    // The UID is given in lower case on purpose and must still match. The doubled backslashes pass
    // the two characters backslash and t, or backslash and n, to the tool, which turns them into
    // the real tab and newline checked on the device.
    auto tool = view({"test-camera-0001", "--set-phone-list", "SERIAL0001\\tDesk\\nSERIAL0002\\tKitchen"});
    ASSERT_EQ(tool->waitForExit(10s), 0) << tool->transcript();
    EXPECT_TRUE(tool->waitForLine("phone list set", 5s));
    EXPECT_EQ(device->phoneList(), "SERIAL0001\tDesk\nSERIAL0002\tKitchen");

    auto missing = view({"Nobody", "--set-phone-list", "x"});
    EXPECT_EQ(missing->waitForExit(10s), 1);
    EXPECT_TRUE(missing->waitForLine("quorvi-camera-view: no camera named or with UID \"Nobody\"", 5s));
}

TEST_F(CameraViewToolTest, ReadsFramesIntoY4mAndPng) {
    const auto y4m = folder.path() / "out.y4m";
    const auto png = folder.path() / "last.png";
    auto tool = view({"Test Camera", "--frames", "10", "--y4m", y4m.string(), "--png", png.string()});
    // Pictures sent before the source runs would have no reader.
    ASSERT_TRUE(extension->log()->waitForLine("source started Test Camera", 10s)) << tool->transcript();
    auto pool = test::makePool(320, 240);
    std::optional<int> exit;
    // Each round sends a picture and then waits up to 10 ms for the tool to end, which also sets
    // the pace. After 500 rounds, about five seconds, the loop gives up.
    for (int i = 0; i < 500 && !exit; ++i) {
        device->sourceStream()->stream()->sendSampleBuffer(test::makeSample(*pool, 100),
                                                           CMIOExtensionStreamDiscontinuityFlagNone,
                                                           media::HostClock::nowNanos());
        exit = tool->waitForExit(10ms);
    }
    // An empty optional does not equal 0, so a tool that never ended fails here too.
    ASSERT_EQ(exit, 0) << tool->transcript();
    EXPECT_TRUE(tool->waitForContaining("received 10 frames, 320x240, ", 5s)) << tool->transcript();
    EXPECT_TRUE(tool->waitForLine("saved " + png.string(), 5s));

    std::ifstream in(y4m, std::ios::binary);
    std::string header;
    std::getline(in, header);
    EXPECT_EQ(header, "YUV4MPEG2 W320 H240 F30:1 Ip A1:1 C420mpeg2 XCOLORRANGE=LIMITED");
    // Each frame is the six bytes of "FRAME" and its newline plus 320 * 240 * 3 / 2 = 115200 bytes
    // of 4:2:0 samples, 115206 in all.
    const auto frameBytes = 6 + 320 * 240 * 3 / 2;
    // getline drops the newline that ends the header, so one byte is added back.
    EXPECT_EQ(std::filesystem::file_size(y4m), header.size() + 1 + 10 * frameBytes);
    std::string frame(6, '\0');
    in.read(frame.data(), 6);
    EXPECT_EQ(frame, "FRAME\n");
    // The value every picture was made with, so the samples passed through unchanged.
    EXPECT_EQ(in.get(), 100); // the first luma sample

    std::ifstream image(png, std::ios::binary);
    char signature[8] = {};
    image.read(signature, 8);
    EXPECT_EQ(std::string(signature, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

} // namespace
} // namespace qv::camera
