// The extension program's cameras as PipeWire nodes, looked at from outside with PipeWire's
// own tools and GStreamer, against a private daemon (and WirePlumber) started by the test.

#include "shared/QVPhoneIdentity.h"
#include "tests/extension/SignedProgram.h"
#include "tests/platform/camera/double/CameraTestSupport.h"
#include "tests/support/ChildProgram.h"
#include "tests/support/Eventually.h"
#include "tests/support/PipeWireDaemon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace qv::ext {
namespace {

using namespace std::chrono_literals;
using qv::test::builtProgram;
using qv::test::ChildProgram;
using qv::test::PipeWireDaemon;
namespace fs = std::filesystem;

const std::string kBaseNode = "quorvi.camera.4c6f7e1a-2b3c-4d5e-8f90-c0decafe0001";

std::string nodeOfPhone(const std::string& serial) {
    std::string uid = shared::QVPhoneIdentity::stableIdentifier("Quorvi.phone." + serial).text();
    std::transform(uid.begin(), uid.end(), uid.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return "quorvi.camera." + uid;
}

// Raw NV12 pictures as gst-launch wrote them.
struct RawPictures {
    int width = 0, height = 0;
    std::vector<uint8_t> bytes;
    size_t frameSize() const { return size_t(width) * height * 3 / 2; }
    size_t count() const { return frameSize() ? bytes.size() / frameSize() : 0; }
    const uint8_t* luma(size_t frame) const { return bytes.data() + frame * frameSize(); }

    static RawPictures load(const fs::path& file, int width, int height) {
        std::ifstream in(file, std::ios::binary);
        RawPictures p{width, height, {std::istreambuf_iterator<char>(in), {}}};
        return p;
    }
    // The most common luma value of a picture.
    int modeLuma(size_t frame) const {
        std::vector<int> histogram(256);
        for (size_t i = 0; i < size_t(width) * height; ++i)
            ++histogram[luma(frame)[i]];
        return int(std::max_element(histogram.begin(), histogram.end()) - histogram.begin());
    }
    int brightestInMiddleRow(size_t frame) const {
        const uint8_t* row = luma(frame) + size_t(height / 2) * width;
        return *std::max_element(row, row + width);
    }
};

// The placeholder: the dark background (RGB 0.11, 0.11, 0.13 → luma about 40) and light text
// across the middle.
bool isPlaceholder(const RawPictures& p, size_t frame) {
    return std::abs(p.modeLuma(frame) - 40) <= 3 && p.brightestInMiddleRow(frame) > 150;
}

long openDescriptors(pid_t pid) {
    long n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::end(it);
         it.increment(ec))
        ++n;
    return n;
}

long residentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

class SystemCameraProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PipeWireDaemon::available()) GTEST_SKIP() << "PipeWire, WirePlumber or GStreamer is not installed";
        daemon = std::make_unique<PipeWireDaemon>(folder.path() / "pipewire");
    }
    void TearDown() override {
        if (extension) {
            extension->signal(SIGTERM);
            EXPECT_EQ(extension->waitForExit(10s), 0) << extension->transcript();
        }
        extension.reset();
        daemon.reset();
    }

    std::map<std::string, std::string> environment() const {
        auto env = daemon->environment();
        env["QUORVI_CAMERA_SOCKET"] = folder.socket().string();
        return env;
    }
    void startExtension() {
        extension = std::make_unique<ChildProgram>(builtProgram("com.lantrel.QuorviMac.Extension"),
                                                   std::vector<std::string>{}, environment());
        ASSERT_TRUE(extension->waitForContaining("camera service listening on", 10s)) << extension->transcript();
    }
    // Writing the phone list is the application's act: done by quorvi-camera-view signed as it.
    void setPhoneList(const std::string& camera, const std::string& text) {
        if (signedViewer_.empty())
            signedViewer_ = test::signedProgram("quorvi-camera-view", folder.path(), "Viewer.app",
                                                QUORVI_BUILD_SIGNING_IDENTITY)
                                .string();
        ChildProgram view(signedViewer_, {camera, "--set-phone-list", text}, environment());
        EXPECT_EQ(view.waitForExit(20s), 0) << view.transcript();
    }
    // node.name of each node described `description` (one per node).
    std::vector<std::string> nodeNames(const std::string& description) const {
        std::vector<std::string> names;
        for (auto& props : daemon->nodesDescribed(description))
            names.push_back(props["node.name"]);
        return names;
    }
    bool nodeListed(const std::string& description, const std::string& name, std::chrono::milliseconds timeout) {
        return qv::test::eventually([&] { return nodeNames(description) == std::vector<std::string>{name}; }, timeout,
                                    50ms);
    }
    bool nodeGone(const std::string& description, std::chrono::milliseconds timeout) {
        return qv::test::eventually([&] { return nodeNames(description).empty(); }, timeout, 50ms);
    }

    camera::test::TempFolder folder;
    std::unique_ptr<PipeWireDaemon> daemon;
    std::unique_ptr<ChildProgram> extension;
    std::string signedViewer_;
};

TEST_F(SystemCameraProgramTest, TheBaseCameraIsAVideoSourceNodeThatGStreamerReads) {
    ASSERT_TRUE(daemon->start()) << daemon->transcript();
    startExtension();
    ASSERT_TRUE(nodeListed("Quorvi", kBaseNode, 10s)) << extension->transcript();
    auto props = daemon->nodesDescribed("Quorvi").at(0);
    EXPECT_EQ(props["media.class"], "Video/Source");
    EXPECT_EQ(props["media.role"], "Camera");
    EXPECT_EQ(props["media.category"], "Capture");
    EXPECT_EQ(props["media.type"], "Video");

    const fs::path raw = folder.path() / "quorvi.nv12";
    auto read = daemon->readWithGStreamer(kBaseNode, "video/x-raw,format=NV12,width=1280,height=720", 15, raw);
    ASSERT_EQ(read.status, 0) << testing::PrintToString(read.lines) << extension->transcript();
    auto pictures = RawPictures::load(raw, 1280, 720);
    ASSERT_EQ(pictures.count(), 15u);
    EXPECT_TRUE(isPlaceholder(pictures, 14)) << "luma mode " << pictures.modeLuma(14);
    EXPECT_TRUE(extension->waitForContaining("PipeWire: a reader streams " + kBaseNode + " at 1280x720 @ 30 fps", 5s));
    EXPECT_TRUE(extension->waitForContaining("source format → [2] 1280x720 @ 30.00 fps", 5s))
        << extension->transcript();
    // The reader gone, the camera is not read any more.
    EXPECT_TRUE(extension->waitForLine("source stream stopped", 10s)) << extension->transcript();
    // The session's account in the log covers what the reader received.
    const std::string ended = "PipeWire: no reader streams " + kBaseNode + " any more (";
    ASSERT_TRUE(extension->waitForContaining(ended, 5s)) << extension->transcript();
    EXPECT_EQ(extension->countContaining("PipeWire: the first picture went to the reader of " + kBaseNode), 1);
    unsigned long sent = 0, lost = 0;
    for (const auto& line : extension->lines()) {
        if (auto at = line.find(ended); at != std::string::npos) {
            EXPECT_EQ(std::sscanf(line.c_str() + at + ended.size(), "%lu pictures sent, %lu lost", &sent, &lost), 2)
                << line;
        }
    }
    EXPECT_GE(sent, 15u) << extension->transcript();
}

TEST_F(SystemCameraProgramTest, NodesFollowThePhoneList) {
    ASSERT_TRUE(daemon->start(false)) << daemon->transcript();
    startExtension();
    ASSERT_TRUE(nodeListed("Quorvi", kBaseNode, 10s)) << extension->transcript();

    setPhoneList("Quorvi", "ABCD1234\\tDesk iPhone\\nEFGH5678\\tStudio iPhone");
    EXPECT_TRUE(nodeListed("Quorvi – Desk iPhone", nodeOfPhone("ABCD1234"), 10s)) << extension->transcript();
    EXPECT_TRUE(nodeListed("Quorvi – Studio iPhone", nodeOfPhone("EFGH5678"), 10s)) << extension->transcript();
    EXPECT_TRUE(nodeGone("Quorvi", 10s));

    setPhoneList("Quorvi – Desk iPhone", "ABCD1234\\tDesk iPhone");
    EXPECT_TRUE(nodeGone("Quorvi – Studio iPhone", 10s));
    EXPECT_EQ(nodeNames("Quorvi – Desk iPhone"), std::vector<std::string>{nodeOfPhone("ABCD1234")});

    setPhoneList("Quorvi – Desk iPhone", "");
    EXPECT_TRUE(nodeListed("Quorvi", kBaseNode, 10s));
    EXPECT_TRUE(nodeGone("Quorvi – Desk iPhone", 10s));
}

TEST_F(SystemCameraProgramTest, WithoutADaemonOneLineAndTheNodesComeWithTheDaemon) {
    startExtension();
    ASSERT_TRUE(extension->waitForContaining("PipeWire: no daemon at ", 10s)) << extension->transcript();
    // Two retries go by without another line.
    std::this_thread::sleep_for(4500ms);
    EXPECT_EQ(extension->countContaining("PipeWire: no daemon at "), 1) << extension->transcript();

    // The socket's appearance brings the node at once, the 2 s retry is the fallback; on a
    // loaded machine neither is quick, so this checks only that the node comes.
    ASSERT_TRUE(daemon->start(false)) << daemon->transcript();
    ASSERT_TRUE(nodeListed("Quorvi", kBaseNode, 10s)) << extension->transcript();
}

TEST_F(SystemCameraProgramTest, DaemonRestartsBringTheNodesBackAndLeaveNothingBehind) {
    ASSERT_TRUE(daemon->start(false)) << daemon->transcript();
    startExtension();
    ASSERT_TRUE(nodeListed("Quorvi", kBaseNode, 10s)) << extension->transcript();

    long descriptors = 0, resident = 0;
    for (int restart = 1; restart <= 20; ++restart) {
        SCOPED_TRACE("restart " + std::to_string(restart));
        daemon->stop();
        ASSERT_TRUE(daemon->start(false)) << daemon->transcript();
        ASSERT_TRUE(nodeListed("Quorvi", kBaseNode, 10s)) << extension->transcript();
        if (restart == 3) {
            descriptors = openDescriptors(extension->pid());
            resident = residentKiB(extension->pid());
        }
    }
    // Descriptors of the last connection may still be closing on the PipeWire thread.
    EXPECT_TRUE(qv::test::eventually([&] { return openDescriptors(extension->pid()) <= descriptors; }, 5s))
        << openDescriptors(extension->pid()) << " descriptors, " << descriptors << " after the third restart";
    // A few MB of slack: under AddressSanitizer freed memory waits in its quarantine.
    EXPECT_LE(residentKiB(extension->pid()), resident + 8192);
    EXPECT_EQ(extension->countContaining("PipeWire: connection to the daemon lost"), 20) << extension->transcript();
}

TEST_F(SystemCameraProgramTest, AReaderAskingForAFormatTheNodeDoesNotOfferIsRefused) {
    ASSERT_TRUE(daemon->start()) << daemon->transcript();
    startExtension();
    ASSERT_TRUE(nodeListed("Quorvi", kBaseNode, 10s)) << extension->transcript();
    int refused = 0;
    for (const std::string caps : {"video/x-raw,format=NV12,width=640,height=480", "video/x-raw,format=YUY2"}) {
        SCOPED_TRACE(caps);
        // PipeWire itself tells only the session manager; the reader hears it from the node.
        // (gst-launch-1.0 1.22 then hangs in its own teardown: the test ends it.)
        // A race the extension can lose: WirePlumber 0.4 destroys a reader node that must not
        // be moved (pipewiresrc's dont-reconnect) about 1.5 ms after its link fails, and the
        // reader (pipewiresrc 0.3.65) then waits 30 s without an error. The extension's
        // PipeWire threads run real-time where permitted, which wins it on a loaded machine;
        // where they may not, a starved node's watch can act too late for one reader, and a new
        // reader is told.
        bool told = false;
        std::string transcripts;
        for (int attempt = 1; attempt <= 3 && !told; ++attempt) {
            ChildProgram reader("/usr/bin/gst-launch-1.0",
                                {"pipewiresrc", "target-object=" + kBaseNode, "num-buffers=5", "!", caps, "!",
                                 "fakesink"},
                                daemon->environment());
            told = reader.waitForContaining("stream error: Quorvi offers NV12 only, at 1920x1080@30, 3840x2160@30, "
                                            "1280x720@30, 1920x1080@60, 3840x2160@60, 1280x720@60",
                                            10s);
            transcripts += reader.transcript();
        }
        EXPECT_TRUE(told) << transcripts;
        refused += told ? 1 : 0;
    }
    EXPECT_GE(extension->countContaining("PipeWire: refused reader node "), refused) << extension->transcript();
}

// One node streams one format: while a reader streams the placeholder at 1920x1080@30, a
// second reader asking for 1280x720 is told that format (PipeWire would give it 1080p, which
// GStreamer refuses with a bare "Internal data stream error"); a second reader of the same
// format reads beside the first.
TEST_F(SystemCameraProgramTest, ASecondReaderAskingAnotherFormatIsToldTheFormatStreamedNow) {
    ASSERT_TRUE(daemon->start()) << daemon->transcript();
    startExtension();
    ASSERT_TRUE(nodeListed("Quorvi", kBaseNode, 10s)) << extension->transcript();
    ChildProgram first("/usr/bin/gst-launch-1.0",
                       {"pipewiresrc", "target-object=" + kBaseNode, "!",
                        "video/x-raw,format=NV12,width=1920,height=1080", "!", "fakesink"},
                       daemon->environment());
    ASSERT_TRUE(extension->waitForContaining("PipeWire: the first picture went to the reader of " + kBaseNode, 10s))
        << extension->transcript();
    bool told = false;
    std::string transcripts;
    for (int attempt = 1; attempt <= 3 && !told; ++attempt) {
        ChildProgram second("/usr/bin/gst-launch-1.0",
                            {"pipewiresrc", "target-object=" + kBaseNode, "num-buffers=5", "!",
                             "video/x-raw,format=NV12,width=1280,height=720", "!", "fakesink"},
                            daemon->environment());
        told = second.waitForContaining("stream error: Quorvi streams NV12 at 1920x1080@30 to another reader now, "
                                        "and one format at a time",
                                        10s);
        transcripts += second.transcript();
    }
    EXPECT_TRUE(told) << transcripts;
    EXPECT_GE(extension->countContaining("PipeWire: refused reader node "), 1) << extension->transcript();

    ChildProgram same("/usr/bin/gst-launch-1.0",
                      {"pipewiresrc", "target-object=" + kBaseNode, "num-buffers=5", "!",
                       "video/x-raw,format=NV12,width=1920,height=1080", "!", "fakesink"},
                      daemon->environment());
    EXPECT_TRUE(same.waitForContaining("Execution ended after", 10s)) << same.transcript();
    EXPECT_EQ(same.countContaining("stream error"), 0) << same.transcript();
}

} // namespace
} // namespace qv::ext
