// A video source node of this process, read by GStreamer through a private PipeWire daemon.

#include "platform/media/FourCC.h"
#include "platform/pipewire/PipeWireConnection.h"
#include "tests/support/Eventually.h"
#include "tests/support/EnvScope.h"
#include "tests/support/PipeWireDaemon.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace qv::pipewire {
namespace {

using namespace std::chrono_literals;
using qv::test::PipeWireDaemon;
namespace fs = std::filesystem;

// A flat NV12 picture: luma `y`, chroma (u, v).
std::shared_ptr<media::PixelBuffer> flat(int width, int height, uint8_t y, uint8_t u, uint8_t v) {
    auto made = media::PixelBuffer::create(width, height, media::FourCC::make("420v"));
    auto picture = made.value();
    for (int r = 0; r < height; ++r)
        std::memset(picture->baseAddressOfPlane(0) + r * picture->bytesPerRowOfPlane(0), y, size_t(width));
    for (int r = 0; r < height / 2; ++r) {
        uint8_t* row = picture->baseAddressOfPlane(1) + r * picture->bytesPerRowOfPlane(1);
        for (int c = 0; c < width / 2; ++c) {
            row[2 * c] = u;
            row[2 * c + 1] = v;
        }
    }
    return picture;
}

// The scheduling policy of each of this process's threads named `name`.
std::vector<int> policiesOfThreads(const std::string& name) {
    std::vector<int> policies;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name)
            policies.push_back(sched_getscheduler(pid_t(std::stol(task.path().filename().string()))) &
                               ~SCHED_RESET_ON_FORK);
    }
    return policies;
}

// Whether this process may make a thread real-time by itself (root, CAP_SYS_NICE or an
// RLIMIT_RTPRIO), found out on a thread of its own.
bool mayUseRealTime() {
    bool may = false;
    std::thread probe([&] {
        sched_param p{};
        p.sched_priority = 1;
        may = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
    });
    probe.join();
    return may;
}

class PipeWireVideoSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PipeWireDaemon::available()) GTEST_SKIP() << "PipeWire, WirePlumber or GStreamer is not installed";
        ASSERT_TRUE(temp_.ok());
        daemon = std::make_unique<PipeWireDaemon>(folder / "pipewire");
        ASSERT_TRUE(daemon->start()) << daemon->transcript();
        // libpipewire reads its environment when connecting.
        for (const auto& [key, value] : daemon->environment())
            environment_.emplace_back(std::make_unique<qv::test::EnvScope>(key, value));
    }
    void TearDown() override {
        connection.reset();
        daemon.reset();
    }

    qv::test::TempDir temp_{"quorvi-pipewire"};
    const fs::path folder = temp_.path();
    std::vector<std::unique_ptr<qv::test::EnvScope>> environment_;
    std::unique_ptr<PipeWireDaemon> daemon;
    std::unique_ptr<PipeWireConnection> connection;
};

TEST_F(PipeWireVideoSourceTest, AReaderGetsThePicturesAtTheSizeItChoseAndNothingIsDoneWithoutOne) {
    std::atomic<int> streamingReports{0};
    std::optional<VideoSourceFormat> lastFormat;
    std::mutex formatLock;
    auto node = std::make_shared<PipeWireVideoSource>(
        VideoSourceDescription{"quorvi.test.node", "Quorvi Test", {{320, 240, 30}, {640, 360, 30}, {320, 240, 60}}},
        [&](std::optional<VideoSourceFormat> format) {
            std::lock_guard lock(formatLock);
            lastFormat = format;
            ++streamingReports;
        });
    connection = std::make_unique<PipeWireConnection>("quorvi test");
    connection->addVideoSource(node);
    ASSERT_TRUE(qv::test::eventually([&] { return daemon->nodesDescribed("Quorvi Test").size() == 1; }, 10s, 50ms));

    // No reader: pictures are not even kept.
    for (int i = 0; i < 5; ++i)
        node->pushFrame(flat(640, 360, 100, 90, 200), 0);
    EXPECT_EQ(node->framesSent(), 0u);
    EXPECT_EQ(node->framesDropped(), 0u);

    // A producer at 30 fps: 640x360 pictures (the reader asks for 320x240, so they are scaled).
    std::atomic<bool> producing{true};
    std::thread producer([&] {
        for (uint8_t n = 0; producing; ++n) {
            node->pushFrame(flat(640, 360, 100, 90, 200), uint64_t(n));
            std::this_thread::sleep_for(33ms);
        }
    });
    const fs::path raw = folder / "read.nv12";
    auto read = daemon->readWithGStreamer("quorvi.test.node", "video/x-raw,format=NV12,width=320,height=240", 10, raw);
    producing = false;
    producer.join();
    ASSERT_EQ(read.status, 0) << testing::PrintToString(read.lines);

    std::ifstream in(raw, std::ios::binary);
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    const size_t frame = 320 * 240 * 3 / 2;
    ASSERT_EQ(bytes.size(), 10 * frame);
    // A 16:9 picture letterboxed into 4:3: the middle row is the picture, the top row black.
    const uint8_t* last = bytes.data() + 9 * frame;
    EXPECT_EQ(last[120 * 320 + 160], 100);
    EXPECT_EQ(last[0], 16);
    const uint8_t* chroma = last + 320 * 240;
    EXPECT_EQ(chroma[60 * 320 + 160], 90);
    EXPECT_EQ(chroma[60 * 320 + 161], 200);
    EXPECT_GE(node->framesSent(), 10u);
    {
        std::lock_guard lock(formatLock);
        ASSERT_TRUE(qv::test::eventually([&] { return streamingReports >= 2; }, 5s));
        EXPECT_FALSE(lastFormat.has_value()); // the reader left
    }
    connection->removeVideoSource(node);
    EXPECT_TRUE(qv::test::eventually([&] { return daemon->nodesDescribed("Quorvi Test").empty(); }, 5s, 50ms));
}

// Browsers decode every picture with BT.601: a BT.601 node re-encodes the BT.709 pictures and
// says so in its formats (colour matrix 4, SPA_VIDEO_COLOR_MATRIX_BT601, as pw-cli shows it),
// so that a reader decoding with BT.601 (here GStreamer's videoconvert, told so: its PipeWire
// source passes no colorimetry on) draws the same colours as the BT.709 source: the 75 % bars
// within 8 levels.
TEST_F(PipeWireVideoSourceTest, ABT601NodeSendsTheBT709ColoursReEncodedAndSaysSo) {
    struct Bar {
        uint8_t y, cb, cr;
        int r, g, b;
    };
    const std::vector<Bar> bars = {{180, 128, 128, 191, 191, 191}, {168, 44, 136, 191, 191, 0},
                                   {145, 147, 44, 0, 191, 191},    {133, 63, 52, 0, 191, 0},
                                   {63, 193, 204, 191, 0, 191},    {51, 109, 212, 191, 0, 0},
                                   {28, 212, 120, 0, 0, 191},      {16, 128, 128, 0, 0, 0}};
    const int w = 128, h = 16;
    auto picture = media::PixelBuffer::create(w, h, media::FourCC::make("420v")).value();
    picture->setAttachment(media::attachment::yCbCrMatrix, std::string(media::attachment::itu_R_709_2));
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            const Bar& bar = bars[size_t(c * 8 / w)];
            picture->baseAddressOfPlane(0)[r * picture->bytesPerRowOfPlane(0) + c] = bar.y;
            if (r % 2 == 0 && c % 2 == 0) {
                uint8_t* uv = picture->baseAddressOfPlane(1) + r / 2 * picture->bytesPerRowOfPlane(1) + c;
                uv[0] = bar.cb;
                uv[1] = bar.cr;
            }
        }
    auto node = std::make_shared<PipeWireVideoSource>(
        VideoSourceDescription{"quorvi.test.bt601", "Quorvi BT601", {{w, h, 30}}, VideoSourceMatrix::bt601}, nullptr);
    connection = std::make_unique<PipeWireConnection>("quorvi test");
    connection->addVideoSource(node);
    ASSERT_TRUE(qv::test::eventually([&] { return daemon->nodesDescribed("Quorvi BT601").size() == 1; }, 10s, 50ms));
    const std::string id = daemon->nodesDescribed("Quorvi BT601").at(0)["object.id"];
    auto formats = daemon->run("/usr/bin/pw-cli", {"enum-params", id, "EnumFormat"});
    int matrices = 0;
    for (size_t i = 0; i + 1 < formats.lines.size(); ++i)
        if (formats.lines[i].find("Video:colorMatrix") != std::string::npos) {
            ++matrices;
            EXPECT_NE(formats.lines[i + 1].find("Id 4 "), std::string::npos) << formats.lines[i + 1];
        }
    EXPECT_EQ(matrices, 1) << testing::PrintToString(formats.lines);
    std::atomic<bool> producing{true};
    std::thread producer([&] {
        while (producing) {
            node->pushFrame(picture, 0);
            std::this_thread::sleep_for(33ms);
        }
    });
    const fs::path raw = folder / "read.rgb";
    // The caps ask for the BT.601 colorimetry: the node's formats must say it.
    auto read = daemon->run("/usr/bin/gst-launch-1.0",
                            {"pipewiresrc", "target-object=quorvi.test.bt601", "num-buffers=3", "!",
                             "video/x-raw,format=NV12,width=128,height=16,colorimetry=bt601", "!", "videoconvert", "!",
                             "video/x-raw,format=RGB", "!", "filesink", "location=" + raw.string()});
    producing = false;
    producer.join();
    ASSERT_EQ(read.status, 0) << testing::PrintToString(read.lines);
    std::ifstream in(raw, std::ios::binary);
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    ASSERT_EQ(bytes.size(), size_t(3 * w * h * 3));
    const uint8_t* last = bytes.data() + 2 * w * h * 3;
    for (size_t i = 0; i < bars.size(); ++i) {
        const uint8_t* px = last + (size_t(8) * w + i * 16 + 8) * 3;
        EXPECT_NEAR(px[0], bars[i].r, 8) << "bar " << i;
        EXPECT_NEAR(px[1], bars[i].g, 8) << "bar " << i;
        EXPECT_NEAR(px[2], bars[i].b, 8) << "bar " << i;
    }
    connection->removeVideoSource(node);
}

// The node's few buffers go round between it and the reader: every picture the reader gets must
// be one whole picture, newer than the one before it, never a buffer sent again with its old
// contents or one filled only in part.
TEST_F(PipeWireVideoSourceTest, EveryPictureReadIsWholeAndNewerThanTheOneBefore) {
    auto node = std::make_shared<PipeWireVideoSource>(
        VideoSourceDescription{"quorvi.test.order", "Quorvi Order", {{320, 240, 30}}}, nullptr);
    connection = std::make_unique<PipeWireConnection>("quorvi test");
    connection->addVideoSource(node);
    ASSERT_TRUE(qv::test::eventually([&] { return daemon->nodesDescribed("Quorvi Order").size() == 1; }, 10s, 50ms));

    // Picture n: luma 16 + n, chroma n and 255 - n (n counts up to 200 and stays there).
    std::atomic<bool> producing{true};
    std::thread producer([&] {
        for (int n = 1; producing; n = std::min(n + 1, 200)) {
            node->pushFrame(flat(320, 240, uint8_t(16 + n), uint8_t(n), uint8_t(255 - n)), uint64_t(n));
            std::this_thread::sleep_for(20ms);
        }
    });
    const fs::path raw = folder / "order.nv12";
    const int frames = 24;
    auto read = daemon->readWithGStreamer("quorvi.test.order", "video/x-raw,format=NV12,width=320,height=240",
                                          frames, raw);
    producing = false;
    producer.join();
    ASSERT_EQ(read.status, 0) << testing::PrintToString(read.lines);

    std::ifstream in(raw, std::ios::binary);
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    const size_t lumaBytes = 320 * 240, frame = lumaBytes * 3 / 2;
    ASSERT_EQ(bytes.size(), size_t(frames) * frame);
    int previous = 0;
    for (int i = 0; i < frames; ++i) {
        const uint8_t* f = bytes.data() + size_t(i) * frame;
        const int n = f[0] - 16;
        for (size_t at : {size_t(0), lumaBytes / 2, lumaBytes - 1}) {
            ASSERT_EQ(f[at] - 16, n) << "frame " << i << " byte " << at;
        }
        for (size_t at : {lumaBytes, lumaBytes + lumaBytes / 4, frame - 2}) {
            ASSERT_EQ(f[at], n) << "frame " << i << " chroma byte " << at;
            ASSERT_EQ(f[at + 1], 255 - n) << "frame " << i << " chroma byte " << at + 1;
        }
        if (n < 200) {
            EXPECT_GT(n, previous) << "frame " << i;
        }
        previous = n;
    }
    connection->removeVideoSource(node);
}

// On a loaded machine the "pipewire" thread must still see a reader's failed link before the
// session manager destroys that reader: it asks for real-time scheduling, and gets it wherever
// the process may have it. Nothing else is made real-time (the data thread's copies cost more
// CPU so).
TEST_F(PipeWireVideoSourceTest, ThePipeWireThreadRunsInRealTimeWhereTheProcessMay) {
    if (!mayUseRealTime()) GTEST_SKIP() << "this process may not use real-time scheduling";
    auto node = std::make_shared<PipeWireVideoSource>(
        VideoSourceDescription{"quorvi.test.node", "Quorvi Test", {{320, 240, 30}}}, [](auto) {});
    connection = std::make_unique<PipeWireConnection>("quorvi test");
    connection->addVideoSource(node);
    ASSERT_TRUE(qv::test::eventually([&] { return daemon->nodesDescribed("Quorvi Test").size() == 1; }, 10s, 50ms));

    EXPECT_TRUE(qv::test::eventually([&] { return policiesOfThreads("pipewire") == std::vector<int>{SCHED_FIFO}; }, 5s))
        << "the PipeWire thread is not real-time";
    // The data thread keeps the process's name, as the test's main thread does.
    const std::string self = [] {
        std::ifstream comm("/proc/self/comm");
        std::string line;
        std::getline(comm, line);
        return line;
    }();
    const auto others = policiesOfThreads(self);
    EXPECT_EQ(std::count(others.begin(), others.end(), SCHED_FIFO), 0);
}

} // namespace
} // namespace qv::pipewire
