// The whole pipeline as a user runs it: the simulated phone, the application started from its
// bundle in an Applications folder (it activates the camera extension from the bundle), and a
// camera reader on the phone's virtual camera. Checked from outside: log lines, the reader's
// report and the pictures it wrote.
#include "tests/system/QuorviSystemTestBed.h"
#include "tools/quorvi-sim/TestPatternPicture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>

using namespace qv::test;
using namespace std::chrono_literals;

namespace {

class VirtualCameraSystemTest : public QuorviSystemTestBed {
protected:
    void SetUp() override {
        QuorviSystemTestBed::SetUp();
        const fs::path built = fs::path(qv::test::builtBundle("Quorvi.app"));
        if (!fs::exists(built / "Contents/Library/SystemExtensions")) GTEST_SKIP() << "Quorvi.app is not built";
        fs::create_directories(dir_ / "Applications");
        fs::copy(built, dir_ / "Applications" / "Quorvi.app",
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }

    // At the product's own timing: the extension must pass its start time-out as it would for
    // a user (its first client is identified by the signature of the whole bundle).
    std::unique_ptr<ChildProgram> startBundledApp() {
        auto env = environment();
        env["QUORVI_TIME_SCALE"] = "1";
        return std::make_unique<ChildProgram>((dir_ / "Applications/Quorvi.app/Contents/MacOS/QuorviMac").string(),
                                              std::vector<std::string>{}, env);
    }

    // Reads the camera for a while; its output ends with "received N frames, WxH, F fps".
    std::unique_ptr<ChildProgram> readCamera(const std::string& camera, double seconds, const fs::path& y4m) {
        return std::make_unique<ChildProgram>(
            builtProgram("quorvi-camera-view"),
            std::vector<std::string>{camera, "--format", "1280x720", "--seconds", std::to_string(seconds), "--y4m",
                                     y4m.string(), "--png", fs::path(y4m).replace_extension(".png").string()},
            environment());
    }

    struct Report {
        long frames = 0;
        int width = 0, height = 0;
        double fps = 0;
    };
    static std::optional<Report> report(const ChildProgram& reader) {
        static const std::regex line(R"(received (\d+) frames, (\d+)x(\d+), ([0-9.]+) fps)");
        for (const auto& l : reader.lines()) {
            std::smatch m;
            if (std::regex_search(l, m, line))
                return Report{std::stol(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stod(m[4])};
        }
        return std::nullopt;
    }

    // The last picture of a YUV4MPEG2 file (4:2:0), as NV12 planes.
    struct Picture {
        int width = 0, height = 0;
        std::vector<uint8_t> y, uv;
    };
    static std::optional<Picture> lastPicture(const fs::path& y4m) {
        std::ifstream in(y4m, std::ios::binary);
        std::string header;
        if (!std::getline(in, header)) return std::nullopt;
        std::smatch m;
        static const std::regex size(R"(W(\d+) H(\d+))");
        if (!std::regex_search(header, m, size)) return std::nullopt;
        Picture p{std::stoi(m[1]), std::stoi(m[2]), {}, {}};
        const size_t ySize = size_t(p.width) * p.height, cSize = size_t(p.width / 2) * (p.height / 2);
        std::vector<uint8_t> frame(ySize + 2 * cSize), last;
        std::string marker;
        while (std::getline(in, marker) && marker.rfind("FRAME", 0) == 0) {
            if (!in.read(reinterpret_cast<char*>(frame.data()), std::streamsize(frame.size()))) break;
            last = frame;
        }
        if (last.empty()) return std::nullopt;
        p.y.assign(last.begin(), last.begin() + std::ptrdiff_t(ySize));
        p.uv.resize(2 * cSize);
        for (size_t i = 0; i < cSize; ++i) {
            p.uv[2 * i] = last[ySize + i];
            p.uv[2 * i + 1] = last[ySize + cSize + i];
        }
        return p;
    }

    // The best match among the simulator's recent pictures: (frame index, PSNR).
    static std::pair<int64_t, double> bestMatch(const Picture& p, int64_t newestIndex, int64_t window) {
        std::pair<int64_t, double> best{-1, 0};
        for (int64_t n = std::max<int64_t>(0, newestIndex - window); n <= newestIndex; ++n) {
            auto source = qv::sim::TestPatternPicture::render(p.width, p.height, n);
            const double psnr = source.psnrOfNV12(p.y.data(), p.width, p.uv.data(), p.width);
            if (psnr > best.second) best = {n, psnr};
        }
        return best;
    }

    // Until a statistics line of the phone shows live frames handed to its camera.
    static bool waitForFramesSent(const ChildProgram& app, const std::string& phone, std::chrono::milliseconds timeout) {
        static const std::regex sent(R"( tunnel=true .* sent=([1-9]\d*) )");
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (int seen = 1; std::chrono::steady_clock::now() < deadline;) {
            if (!app.waitForContaining("QuorviMac: stats [" + phone + "] ", 500ms, seen)) continue;
            ++seen;
            for (const auto& l : app.lines())
                if (l.rfind("QuorviMac: stats [" + phone + "] ", 0) == 0 && std::regex_search(l, sent)) return true;
        }
        return false;
    }

    // The running extension's pid (0 when none), from the extension manager's file.
    pid_t extensionPid() const {
        std::ifstream in(dir_ / "runtime/quorvi/sysext/com.lantrel.QuorviMac.Extension.pid");
        pid_t supervisor = 0, extension = 0;
        in >> supervisor >> extension;
        return extension;
    }

    // "sent=" of the phone's newest statistics line; -1 before the first.
    static int64_t sinkFramesSent(const ChildProgram& app, const std::string& phone) {
        static const std::regex sent(R"( sent=(\d+) )");
        int64_t value = -1;
        for (const auto& l : app.lines()) {
            std::smatch m;
            if (l.rfind("QuorviMac: stats [" + phone + "] ", 0) == 0 && std::regex_search(l, m, sent))
                value = std::stoll(m[1]);
        }
        return value;
    }

    static int64_t framesSent(ChildProgram& sim, const std::string& phone) {
        const int before = sim.countContaining("\"" + phone + "\": ");
        sim.send("app status \"" + phone + "\"\n");
        if (!sim.waitForContaining("\"" + phone + "\": ", 5s, before + 1)) return -1;
        static const std::regex frames(R"( frames=(\d+))");
        int64_t value = -1;
        for (const auto& l : sim.lines()) {
            std::smatch m;
            if (l.find("\"" + phone + "\": ") != std::string::npos && std::regex_search(l, m, frames))
                value = std::stoll(m[1]);
        }
        return value;
    }
};

} // namespace

TEST_F(VirtualCameraSystemTest, APhonesPicturesReachItsVirtualCameraFromAFreshStart) {
    auto sim = startSimWith({"--phone", "Desk iPhone:00008030-001A2B3C4D5E6F70", "--size", "1280x720", "--fps", "30"});
    auto app = startBundledApp();
    ASSERT_TRUE(app->waitForLine("QuorviMac: extension installed — starting CMIO sink discovery", 20s))
        << app->transcript();
    ASSERT_TRUE(app->waitForLine("QuorviMac: published 1 phone camera(s) to the extension", 20s)) << app->transcript();
    ASSERT_TRUE(app->waitForContaining("connected to camera extension sink", 20s)) << app->transcript();

    const fs::path y4m = dir_ / "desk.y4m";
    // The reader keeps the phone's pace: measured against what the phone really sent meanwhile
    // (a loaded machine, or a sanitizer build, slows the simulated phone's encoder first).
    const int64_t sentBefore = framesSent(*sim, "Desk iPhone");
    const auto readStart = std::chrono::steady_clock::now();
    auto reader = readCamera("Quorvi – Desk iPhone", 3, y4m);
    ASSERT_TRUE(reader->waitForExit(20s).has_value()) << reader->transcript();
    const int64_t sent = framesSent(*sim, "Desk iPhone");
    const double phoneRate =
        double(sent - sentBefore) / std::chrono::duration<double>(std::chrono::steady_clock::now() - readStart).count();
    auto r = report(*reader);
    ASSERT_TRUE(r) << reader->transcript();
    EXPECT_EQ(r->width, 1280);
    EXPECT_EQ(r->height, 720);
    EXPECT_GE(r->fps, 0.8 * phoneRate) << reader->transcript();
    EXPECT_LE(r->fps, 35.0) << reader->transcript();

    auto picture = lastPicture(y4m);
    ASSERT_TRUE(picture);
    auto [index, psnr] = bestMatch(*picture, sent, 90);
    EXPECT_GE(psnr, 30.0) << "best match frame " << index << " of " << sent;
    if (psnr < 30.0) fs::copy_file(dir_ / "desk.png", fs::temp_directory_path() / "quorvi-virtual-camera-last.png",
                                   fs::copy_options::overwrite_existing);
}

TEST_F(VirtualCameraSystemTest, ALostPhoneStreamIsHeldForThreeSecondsThenTheSlateTakesOver) {
    auto sim = startSimWith({"--phone", "Desk iPhone:00008030-001A2B3C4D5E6F70", "--size", "640x360", "--fps", "30"});
    auto app = startBundledApp();
    ASSERT_TRUE(app->waitForContaining("connected to camera extension sink", 30s)) << app->transcript();
    ASSERT_TRUE(waitForFramesSent(*app, "Desk iPhone", 15s)) << app->transcript();

    // The connection drops and comes back at once: live frames end the hold.
    sim->send("app drop\n");
    ASSERT_TRUE(app->waitForLine("QuorviMac: link dropped — holding last frame on virtual camera (up to 3.0s)", 10s))
        << app->transcript();
    ASSERT_TRUE(app->waitForContaining("QuorviMac: frame hold ended (", 10s)) << app->transcript();
    EXPECT_EQ(app->countContaining("held frames): live frames resumed after "), 1) << app->transcript();

    // The application closes for good: about 90 repeats of the last picture, then the slate.
    sim->send("app close\n");
    sim->send("app drop\n");
    ASSERT_TRUE(app->waitForContaining("QuorviMac: frame hold ended (", 10s, 2)) << app->transcript();
    static const std::regex expired(
        R"(QuorviMac: frame hold ended \((\d+) held frames\): expired after (3\.\d)s with no live frames — extension slate takes over)");
    int held = -1;
    for (const auto& l : app->lines()) {
        std::smatch m;
        if (std::regex_match(l, m, expired)) held = std::stoi(m[1]);
    }
    EXPECT_GE(held, 75) << app->transcript();
    EXPECT_LE(held, 92) << app->transcript();
}

TEST_F(VirtualCameraSystemTest, AKilledExtensionIsStartedAgainAndTheFeedResumes) {
    auto sim = startSimWith({"--phone", "Desk iPhone:00008030-001A2B3C4D5E6F70", "--size", "1280x720", "--fps", "30"});
    auto app = startBundledApp();
    ASSERT_TRUE(app->waitForContaining("connected to camera extension sink", 30s)) << app->transcript();
    const pid_t first = extensionPid();
    ASSERT_GT(first, 0);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    const auto killedAt = std::chrono::steady_clock::now();
    pid_t second = 0;
    while (std::chrono::steady_clock::now() - killedAt < 10s) {
        second = extensionPid();
        if (second > 0 && second != first) break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_GT(second, 0);
    ASSERT_NE(second, first);

    // The writers find the new extension and stream again; a reader that comes back sees the phone.
    ASSERT_TRUE(app->waitForContaining("connected to camera extension sink", 15s, 2)) << app->transcript();
    const fs::path y4m = dir_ / "again.y4m";
    auto reader = readCamera("Quorvi – Desk iPhone", 2, y4m);
    ASSERT_TRUE(reader->waitForExit(20s).has_value()) << reader->transcript();
    const int64_t sent = framesSent(*sim, "Desk iPhone");
    auto picture = lastPicture(y4m);
    ASSERT_TRUE(picture) << reader->transcript();
    EXPECT_GE(bestMatch(*picture, sent, 90).second, 30.0);
}

TEST_F(VirtualCameraSystemTest, TwoPhonesGetTwoCamerasEachWithItsOwnPictures) {
    auto sim = startSimWith({"--phone", "Desk iPhone:00008030-001A2B3C4D5E6F70", "--size", "1280x720", "--fps", "30"});
    auto app = startBundledApp();
    ASSERT_TRUE(app->waitForContaining("connected to camera extension sink", 30s)) << app->transcript();
    // The second phone starts its pattern well after the first, so their frame counters differ.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (framesSent(*sim, "Desk iPhone") < 150 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    sim->send("attach \"Studio iPhone\" 00008101-000A1B2C3D4E\n");
    ASSERT_TRUE(app->waitForLine("QuorviMac: published 2 phone camera(s) to the extension", 20s)) << app->transcript();
    ASSERT_TRUE(app->waitForContaining("connected to camera extension sink", 20s, 2)) << app->transcript();

    for (const std::string phone : {"Desk iPhone", "Studio iPhone"}) {
        SCOPED_TRACE(phone);
        const fs::path y4m = dir_ / (phone + ".y4m");
        auto reader = readCamera("Quorvi – " + phone, 2, y4m);
        ASSERT_TRUE(reader->waitForExit(20s).has_value()) << reader->transcript();
        const int64_t desk = framesSent(*sim, "Desk iPhone");
        const int64_t studio = framesSent(*sim, "Studio iPhone");
        const int64_t own = phone == "Desk iPhone" ? desk : studio;
        const int64_t other = phone == "Desk iPhone" ? studio : desk;
        auto picture = lastPicture(y4m);
        ASSERT_TRUE(picture) << reader->transcript();
        // The picture is one of this phone's newest frames, not one of the other phone's.
        const double ownPSNR = bestMatch(*picture, own, 60).second;
        const double otherPSNR = bestMatch(*picture, other, 60).second;
        EXPECT_GE(ownPSNR, 30.0) << "desk " << desk << ", studio " << studio;
        EXPECT_GT(ownPSNR, otherPSNR + 3) << "desk " << desk << ", studio " << studio;
    }
}

TEST_F(VirtualCameraSystemTest, AnExtensionThatStopsConsumingFillsTheSinkQueueAndTheFeedResumesAfterwards) {
    auto sim = startSimWith({"--phone", "Desk iPhone:00008030-001A2B3C4D5E6F70", "--size", "640x360", "--fps", "30"});
    auto app = startBundledApp();
    ASSERT_TRUE(app->waitForContaining("connected to camera extension sink", 30s)) << app->transcript();
    ASSERT_TRUE(waitForFramesSent(*app, "Desk iPhone", 15s)) << app->transcript();
    const pid_t extension = extensionPid();
    ASSERT_GT(extension, 0);

    // Nothing consumes the sink any more: the queue fills; drops are logged on the 1st and 61st.
    ASSERT_EQ(::kill(extension, SIGSTOP), 0);
    const bool first = app->waitForLine("QuorviMac: sink queue full — dropped 1 frames (no camera app consuming?)", 10s);
    const bool sixtyFirst =
        first && app->waitForLine("QuorviMac: sink queue full — dropped 61 frames (no camera app consuming?)", 10s);
    const int fullLines = app->countContaining("sink queue full");
    const int stats = app->countContaining("QuorviMac: stats [Desk iPhone] ");
    ::kill(extension, SIGCONT);
    ASSERT_TRUE(first) << app->transcript();
    ASSERT_TRUE(sixtyFirst) << app->transcript();
    EXPECT_LE(fullLines, 3) << app->transcript();

    // Consuming again: frames reach the sink once more, and the same extension serves them.
    ASSERT_TRUE(app->waitForContaining("QuorviMac: stats [Desk iPhone] ", 12s, stats + 1)) << app->transcript();
    const int64_t resumedFrom = sinkFramesSent(*app, "Desk iPhone");
    ASSERT_TRUE(app->waitForContaining("QuorviMac: stats [Desk iPhone] ", 12s, stats + 2)) << app->transcript();
    EXPECT_GE(sinkFramesSent(*app, "Desk iPhone"), resumedFrom + 60) << app->transcript();
    EXPECT_EQ(extensionPid(), extension);
}

