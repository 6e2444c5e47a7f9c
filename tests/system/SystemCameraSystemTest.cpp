// A phone's camera as a system camera: the simulated phone, the application from its bundle
// (which starts the extension), a private PipeWire daemon with WirePlumber, and GStreamer
// reading the phone's PipeWire node as any video program would.
#include "shared/QVPhoneIdentity.h"
#include "tests/support/Eventually.h"
#include "tests/support/PipeWireDaemon.h"
#include "tests/system/QuorviSystemTestBed.h"
#include "tools/quorvi-sim/TestPatternPicture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <fstream>
#include <regex>
#include <thread>

using namespace qv::test;
using namespace std::chrono_literals;

namespace {

const std::string kDesk = "Desk iPhone";
const std::string kDeskSerial = "00008030-001A2B3C4D5E6F70";

// Derives the expected node name from the serial, so a test can both check node.name and aim
// readers at it. The cast to unsigned char matters because std::tolower is undefined for negative
// values.
std::string deskNode() {
    std::string uid = qv::shared::QVPhoneIdentity::stableIdentifier("Quorvi.phone." + kDeskSerial).text();
    std::transform(uid.begin(), uid.end(), uid.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return "quorvi.camera." + uid;
}

// Raw NV12 pictures of one size, as gst-launch wrote them.
struct Pictures {
    int width, height;
    std::vector<uint8_t> bytes;
    // NV12 is a full-size luma plane followed by interleaved chroma of half that size: 1280x720
    // gives 921600 + 460800 = 1382400 bytes. count() rounds a partial last picture away, and y()
    // and uv() check no bounds, so compare count() before indexing.
    size_t frameSize() const { return size_t(width) * height * 3 / 2; }
    size_t count() const { return bytes.size() / frameSize(); }
    const uint8_t* y(size_t i) const { return bytes.data() + i * frameSize(); }
    const uint8_t* uv(size_t i) const { return y(i) + size_t(width) * height; }
    std::optional<uint32_t> code(size_t i) const {
        return qv::sim::TestPatternPicture::readFrameCode(y(i), width, width, height);
    }
    // Against the phone's own picture. The node sends BT.601 (what browsers decode with): the
    // picture read is taken back to the phone's BT.709 first, by the inverse matrix on the
    // offsets from black and the chroma centre.
    double psnr(size_t i) const {
        // The frame code read from the picture itself picks the reference to render, so no timing
        // has to be guessed. An unreadable code scores 0, which fails the 30 dB checks.
        auto c = code(i);
        if (!c) return 0;
        const size_t lumaSize = size_t(width) * height;
        std::vector<uint8_t> y709(lumaSize), uv709(lumaSize / 2);
        auto level = [](double v) { return uint8_t(std::clamp(std::lround(v), 0L, 255L)); };
        for (int r = 0; r < height; ++r)
            for (int x = 0; x < width; ++x) {
                // One Cb/Cr pair covers a 2x2 block: the pixel at row 3, column 5 uses chroma row
                // 1, byte offset 4.
                const uint8_t* pair = uv(i) + size_t(r / 2) * width + size_t(x / 2) * 2;
                const double cb601 = pair[0] - 128.0, cr601 = pair[1] - 128.0;
                const double cb = 1.018641 * cb601 + 0.114618 * cr601, cr = 0.075049 * cb601 + 1.025319 * cr601;
                // Luma needs correcting too, because the two standards weight colour differently.
                // With Y 100, Cb offset 100 and Cr offset 0, cb is 101.86 and cr 7.50, so luma
                // becomes 100 - 10.12 - 1.44 = 88.44, stored as 88. Grey has zero offsets and
                // keeps its luma.
                y709[size_t(r) * width + x] = level(y(i)[size_t(r) * width + x] - 0.099312 * cb - 0.191700 * cr);
                // Chroma is written once per block, at its top-left pixel; an even x is already
                // the byte offset of that block's Cb.
                if (r % 2 == 0 && x % 2 == 0) {
                    uv709[size_t(r / 2) * width + size_t(x)] = level(128 + cb);
                    uv709[size_t(r / 2) * width + size_t(x) + 1] = level(128 + cr);
                }
            }
        return qv::sim::TestPatternPicture::render(width, height, *c).psnrOfNV12(y709.data(), width, uv709.data(),
                                                                                 width);
    }
    // The placeholder: mostly its dark background (luma about 40).
    bool placeholder(size_t i) const {
        // Takes the most frequent luma value, which small lighter details cannot shift as they
        // would an average; 37 to 43 passes.
        std::vector<int> histogram(256);
        for (size_t k = 0; k < size_t(width) * height; ++k)
            ++histogram[y(i)[k]];
        return std::abs(int(std::max_element(histogram.begin(), histogram.end()) - histogram.begin()) - 40) <= 3;
    }
    static Pictures load(const fs::path& file, int width, int height) {
        std::ifstream in(file, std::ios::binary);
        return {width, height, {std::istreambuf_iterator<char>(in), {}}};
    }
};

class SystemCameraSystemTest : public QuorviSystemTestBed {
protected:
    // A skip here keeps the test body from running, but GoogleTest still calls TearDown, possibly
    // with no daemon created.
    void SetUp() override {
        QuorviSystemTestBed::SetUp();
        if (!PipeWireDaemon::available()) GTEST_SKIP() << "PipeWire, WirePlumber or GStreamer is not installed";
        const fs::path built = fs::path(qv::test::builtBundle("Quorvi.app"));
        if (!fs::exists(built / "Contents/Library/SystemExtensions")) GTEST_SKIP() << "Quorvi.app is not built";
        fs::create_directories(dir_ / "Applications");
        fs::copy(built, dir_ / "Applications" / "Quorvi.app",
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        // The daemon shares the test's runtime and configuration folders.
        daemon = std::make_unique<PipeWireDaemon>(dir_);
        ASSERT_TRUE(daemon->start()) << daemon->transcript();
    }

    // The sweep comes first, so the application and extension are ended before the daemon object
    // goes. After a skipped SetUp the pointer may be null, and reset() then does nothing.
    void TearDown() override {
        QuorviSystemTestBed::TearDown();
        daemon.reset();
    }

    std::map<std::string, std::string> env() const {
        auto e = environment();
        for (const auto& [k, v] : daemon->environment())
            if (!e.count(k)) e[k] = v;
        return e;
    }

    // The simulator must announce its socket before the application starts. The sink line then
    // shows that the application has reached the extension, so callers can go on to look for the
    // node. The caller owns the simulator, the fixture owns the application. A failed wait is
    // recorded but does not stop the test, since ASSERT cannot be used in a function that returns
    // a value.
    std::unique_ptr<ChildProgram> startDeskPhoneAndApp() {
        auto sim = std::make_unique<ChildProgram>(
            builtProgram("quorvi-sim"),
            std::vector<std::string>{"--socket", socket_, "--phone", kDesk + ":" + kDeskSerial, "--size", "1280x720",
                                     "--fps", "30"},
            env());
        EXPECT_TRUE(sim->waitForContaining("USBMUXD_SOCKET_ADDRESS=", 10s)) << sim->transcript();
        auto e = env();
        e["QUORVI_TIME_SCALE"] = "1";
        app = std::make_unique<ChildProgram>((dir_ / "Applications/Quorvi.app/Contents/MacOS/QuorviMac").string(),
                                             std::vector<std::string>{}, e);
        EXPECT_TRUE(app->waitForContaining("connected to camera extension sink", 30s)) << app->transcript();
        return sim;
    }

    bool deskNodeListed(std::chrono::milliseconds timeout) {
        return eventually([&] { return daemon->nodesDescribed("Quorvi – " + kDesk).size() == 1; }, timeout, 50ms);
    }

    // Whether a reader writing raw 1280x720 NV12 to `file` has written a whole picture.
    static bool holdsAPicture(const fs::path& file, std::chrono::milliseconds timeout) {
        return eventually(
            [&] {
                // The file may not exist until the reader creates it; with the error_code overload
                // polling goes on where the other one would throw.
                std::error_code error;
                const auto size = fs::file_size(file, error);
                return !error && size >= size_t(1280) * 720 * 3 / 2;
            },
            timeout, 20ms);
    }

    // Counts the status lines already printed before asking, then waits for one more, so an old
    // answer is not taken for the new one: after two answers it waits for a third. The last match
    // wins; a time-out gives -1.
    static int64_t framesSent(ChildProgram& sim) {
        const int before = sim.countContaining("\"" + kDesk + "\": ");
        sim.send("app status \"" + kDesk + "\"\n");
        if (!sim.waitForContaining("\"" + kDesk + "\": ", 5s, before + 1)) return -1;
        static const std::regex frames(R"( frames=(\d+))");
        int64_t value = -1;
        for (const auto& l : sim.lines()) {
            std::smatch m;
            if (l.find("\"" + kDesk + "\": ") != std::string::npos && std::regex_search(l, m, frames))
                value = std::stoll(m[1]);
        }
        return value;
    }

    std::unique_ptr<PipeWireDaemon> daemon;
    std::unique_ptr<ChildProgram> app;
};

} // namespace

TEST_F(SystemCameraSystemTest, GStreamerReadsThePhoneThroughPipeWireThenTheHoldAndThePlaceholder) {
    auto sim = startDeskPhoneAndApp();
    ASSERT_TRUE(deskNodeListed(20s)) << app->transcript();
    auto props = daemon->nodesDescribed("Quorvi – " + kDesk).at(0);
    EXPECT_EQ(props["media.class"], "Video/Source");
    EXPECT_EQ(props["media.role"], "Camera");
    EXPECT_EQ(props["node.name"], deskNode());

    // 90 pictures at the phone's pace, each the phone's own (its frame counter readable).
    const int64_t sentBefore = framesSent(*sim);
    const auto readStart = std::chrono::steady_clock::now();
    const fs::path raw = dir_ / "desk.nv12";
    auto read = daemon->readWithGStreamer(deskNode(), "video/x-raw,format=NV12,width=1280,height=720", 90, raw);
    const double phoneRate = double(framesSent(*sim) - sentBefore) /
                             std::chrono::duration<double>(std::chrono::steady_clock::now() - readStart).count();
    ASSERT_EQ(read.status, 0) << testing::PrintToString(read.lines);
    auto pictures = Pictures::load(raw, 1280, 720);
    ASSERT_EQ(pictures.count(), 90u);
    const double seconds = PipeWireDaemon::executionSeconds(read);
    ASSERT_GT(seconds, 0);
    // The bound follows what the phone really sent during the read, so a slow machine lowers it
    // too: at 30 fps the reader must reach 24, at 20 fps 16.
    EXPECT_GE(90 / seconds, 0.8 * phoneRate) << seconds << " s for 90 pictures";
    EXPECT_LE(90 / seconds, 35.0);
    std::optional<uint32_t> previous;
    // Samples are ten pictures apart, so a repeated frame between neighbours is tolerated while a
    // frozen feed fails.
    for (size_t i = 0; i < pictures.count(); i += 10) {
        auto code = pictures.code(i);
        ASSERT_TRUE(code) << "picture " << i;
        if (previous) {
            EXPECT_GT(*code, *previous);
        }
        previous = code;
    }
    EXPECT_GE(pictures.psnr(89), 30.0);

    // The phone application stops: the same reader gets the held picture, then the placeholder.
    const fs::path tail = dir_ / "tail.nv12";
    PipeWireDaemon::Run tailRead;
    // Runs beside the test body because the phone has to stop in mid-read. At about 30 fps, 120
    // pictures take 4 seconds, longer than a 3-second hold, which leaves the end for the
    // placeholder. Read tailRead only after join().
    std::thread reader([&] {
        tailRead = daemon->readWithGStreamer(deskNode(), "video/x-raw,format=NV12,width=1280,height=720", 120, tail);
    });
    // Returning here would destroy a joinable std::thread, which ends the process. Waiting for a
    // whole picture also puts picture 0 before the stop.
    EXPECT_TRUE(holdsAPicture(tail, 20s)) << "the reader streams"; // not ASSERT: the reader thread runs
    // Closing comes before the drop, so the lost connection finds no phone application to come
    // back to.
    sim->send("app close\n");
    sim->send("app drop\n");
    reader.join();
    ASSERT_EQ(tailRead.status, 0) << testing::PrintToString(tailRead.lines);
    auto after = Pictures::load(tail, 1280, 720);
    ASSERT_EQ(after.count(), 120u);
    EXPECT_TRUE(after.code(0).has_value());
    EXPECT_TRUE(after.placeholder(119));
}

TEST_F(SystemCameraSystemTest, AfterAPipeWireRestartTheNodeIsBackAndANewReaderGetsThePhone) {
    auto sim = startDeskPhoneAndApp();
    ASSERT_TRUE(deskNodeListed(20s)) << app->transcript();
    // A reader streaming when the daemon goes.
    const fs::path streamed = dir_ / "streaming.nv12";
    // No buffer count is given, so the pipeline does not end by itself before the daemon stops.
    ChildProgram streaming("/usr/bin/gst-launch-1.0",
                           {"pipewiresrc", "target-object=" + deskNode(), "!",
                            "video/x-raw,format=NV12,width=1280,height=720", "!", "filesink",
                            "location=" + streamed.string()},
                           daemon->environment());
    ASSERT_TRUE(holdsAPicture(streamed, 20s)) << streaming.transcript();

    daemon->stop();
    ASSERT_TRUE(daemon->start()) << daemon->transcript();
    ASSERT_TRUE(deskNodeListed(10s));

    const fs::path raw = dir_ / "again.nv12";
    // The node name comes from the serial, so the same target still holds after the restart.
    auto read = daemon->readWithGStreamer(deskNode(), "video/x-raw,format=NV12,width=1280,height=720", 30, raw);
    ASSERT_EQ(read.status, 0) << testing::PrintToString(read.lines);
    auto pictures = Pictures::load(raw, 1280, 720);
    ASSERT_EQ(pictures.count(), 30u);
    EXPECT_GE(pictures.psnr(29), 30.0);
}
