// The extension program as the system runs it, in its own process on a private camera
// service socket, looked at from outside: quorvi-camera-view lists and reads its cameras and
// writes phone lists; extension_test_peer reads cameras and feeds sinks, unsigned or from
// inside a bundle signed by the build's team.

#include "platform/codesign/CodeSigner.h"
#include "tests/extension/SignedProgram.h"
#include "tests/support/Eventually.h"
#include "platform/codesign/SigningIdentity.h"
#include "platform/codesign/SigningKey.h"
#include "shared/QVPhoneIdentity.h"
#include "tests/platform/camera/double/CameraTestSupport.h"
#include "tests/support/ChildProgram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace qv::ext {
namespace {

using namespace std::chrono_literals;
using qv::test::builtProgram;
using qv::test::ChildProgram;
namespace fs = std::filesystem;

const std::string kBaseUID = "4C6F7E1A-2B3C-4D5E-8F90-C0DECAFE0001";

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
    return qv::test::eventually(condition, timeout, 20ms);
}

std::string phoneUID(const std::string& serial) {
    return shared::QVPhoneIdentity::stableIdentifier("Quorvi.phone." + serial).text();
}

// The numbers of a reader's result line: "frames N live L placeholder P ... fps R".
std::map<std::string, std::string> readerResult(const ChildProgram& reader) {
    std::map<std::string, std::string> out;
    for (const auto& line : reader.lines()) {
        if (line.rfind("frames ", 0) != 0) continue;
        std::istringstream in(line);
        std::string key, value;
        while (in >> key >> value)
            out[key] = value;
    }
    return out;
}

double number(const std::map<std::string, std::string>& result, const std::string& key) {
    auto it = result.find(key);
    return it == result.end() ? -1 : std::stod(it->second);
}

class ExtensionProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        extension = std::make_unique<ChildProgram>(builtProgram("com.lantrel.QuorviMac.Extension"),
                                                   std::vector<std::string>{}, environment());
        ASSERT_TRUE(extension->waitForContaining("camera service listening on", 10s))
            << extension->transcript();
    }
    void TearDown() override {
        if (extension) {
            extension->signal(SIGTERM);
            EXPECT_EQ(extension->waitForExit(10s), 0) << extension->transcript();
        }
    }

    std::map<std::string, std::string> environment() const {
        return {{"QUORVI_CAMERA_SOCKET", folder.socket().string()}, {"JOURNAL_STREAM", ""}};
    }

    // Runs quorvi-camera-view to its end (as built, or the given copy); its output lines.
    std::vector<std::string> view(std::vector<std::string> args, const std::string& program = "",
                                  int expectedExit = 0) {
        ChildProgram child(program.empty() ? builtProgram("quorvi-camera-view") : program, std::move(args),
                           environment());
        EXPECT_EQ(child.waitForExit(20s), expectedExit) << child.transcript();
        return child.lines();
    }
    // The camera lines of --list ("NAME  (UID ...)").
    std::vector<std::string> cameras() {
        std::vector<std::string> out;
        for (const auto& line : view({"--list"}))
            if (!line.empty() && line[0] != ' ') out.push_back(line);
        return out;
    }
    // Writing the phone list is the application's act: done by quorvi-camera-view signed as it.
    void setPhoneList(const std::string& camera, const std::string& text) {
        if (signedViewer_.empty()) signedViewer_ = signedProgram("quorvi-camera-view", "Viewer.app").string();
        EXPECT_EQ(view({camera, "--set-phone-list", text}, signedViewer_), std::vector<std::string>{"phone list set"});
    }

    std::unique_ptr<ChildProgram> peer(std::vector<std::string> args, const std::string& program = "") {
        return std::make_unique<ChildProgram>(program.empty() ? builtProgram("extension_test_peer") : program,
                                              std::move(args), environment());
    }
    std::unique_ptr<ChildProgram> reader(const std::string& uid, double seconds) {
        auto r = peer({"read", "--socket", folder.socket().string(), "--uid", uid, "--seconds",
                       std::to_string(seconds)});
        EXPECT_TRUE(r->waitForLine("started", 10s)) << r->transcript();
        return r;
    }

    // extension_test_peer as the main program of a bundle "com.lantrel.QuorviMac" signed by
    // the build's development team (or by another team the same anchor vouches for).
    fs::path signedProducer(const std::optional<std::string>& otherTeam = std::nullopt) {
        return signedProgram("extension_test_peer", "Quorvi.app", otherTeam);
    }
    // A built program as the main program of such a bundle.
    fs::path signedProgram(const std::string& built, const std::string& bundle,
                           const std::optional<std::string>& otherTeam = std::nullopt) {
        return test::signedProgram(built, folder.path(), bundle, QUORVI_BUILD_SIGNING_IDENTITY, otherTeam);
    }
    std::unique_ptr<ChildProgram> feeder(const fs::path& program, const std::string& uid, double seconds,
                                         int width = 1920, int height = 1080, int fps = 60) {
        return peer({"feed", "--socket", folder.socket().string(), "--uid", uid, "--fps", std::to_string(fps),
                     "--seconds", std::to_string(seconds), "--width", std::to_string(width), "--height",
                     std::to_string(height)},
                    program.string());
    }

    camera::test::TempFolder folder;
    std::unique_ptr<ChildProgram> extension;
    std::string signedViewer_;
};

TEST_F(ExtensionProgramTest, AtStartOneCameraQuorviWithItsStreamsAndFormats) {
    const std::vector<std::string> expected{
        "Quorvi  (UID 4C6F7E1A-2B3C-4D5E-8F90-C0DECAFE0001)",
        "  source  Quorvi Video  (UID 4C6F7E1A-2B3C-4D5E-8F90-C0DECAFE0002)",
        "      420v 1920x1080 @ 30, 50, 60 fps",
        "      420v 3840x2160 @ 30, 50, 60 fps",
        "      420v 1280x720 @ 30, 50, 60 fps",
        "  sink    Quorvi Sink  (UID 4C6F7E1A-2B3C-4D5E-8F90-C0DECAFE0003)",
        "      420v 1920x1080 @ 30, 50, 60 fps",
        "      420v 3840x2160 @ 30, 50, 60 fps",
        "      420v 1280x720 @ 30, 50, 60 fps",
    };
    EXPECT_EQ(view({"--list"}), expected);
    EXPECT_EQ(extension->count("Quorvi extension provider started"), 1);
}

TEST_F(ExtensionProgramTest, ReadingQuorviGivesThePlaceholderFifteenTimesASecond) {
    auto r = reader(kBaseUID, 2.0);
    ASSERT_EQ(r->waitForExit(15s), 0) << r->transcript();
    const auto result = readerResult(*r);
    EXPECT_EQ(result.at("size"), "1920x1080");
    EXPECT_EQ(result.at("format"), "420v");
    EXPECT_EQ(number(result, "live"), 0);
    EXPECT_EQ(number(result, "placeholder"), number(result, "frames"));
    EXPECT_EQ(number(result, "text"), number(result, "frames")); // the waiting text in the centre
    EXPECT_NEAR(number(result, "fps"), 15.0, 1.5);
    // Two seconds at 15 a second, less the stream's start, which a loaded machine stretches to a
    // few hundred milliseconds: a stall of half a second still shows.
    EXPECT_GE(number(result, "frames"), 22);
    EXPECT_TRUE(extension->waitForLine("source stream stopped", 5s));
}

TEST_F(ExtensionProgramTest, TwoPhonesReplaceQuorviAndAnEmptyListBringsItBack) {
    setPhoneList("Quorvi", "abcd1234\\tDesk\\nEFGH-5678\\tMy  iPhone");
    EXPECT_EQ(cameras(),
              (std::vector<std::string>{"Quorvi – Desk  (UID " + phoneUID("ABCD1234") + ")",
                                        "Quorvi – My iPhone  (UID " + phoneUID("EFGH-5678") + ")"}));
    setPhoneList(phoneUID("EFGH-5678"), "");
    EXPECT_EQ(cameras(), std::vector<std::string>{"Quorvi  (UID " + kBaseUID + ")"});
    EXPECT_EQ(extension->count("no phone cameras — re-added Quorvi"), 1);
}

TEST_F(ExtensionProgramTest, OnlyTheApplicationMayRewriteThePhoneList) {
    const std::vector<std::string> base{"Quorvi  (UID " + kBaseUID + ")"};
    view({"Quorvi", "--set-phone-list", "EVIL0001\\tEvil Phone"}, "", 1);
    EXPECT_EQ(cameras(), base);
    EXPECT_EQ(extension->countContaining("phone list write refused for unknown (pid "), 1) << extension->transcript();

    setPhoneList("Quorvi", "ABCD1234\\tDesk");
    const std::vector<std::string> desk{"Quorvi – Desk  (UID " + phoneUID("ABCD1234") + ")"};
    EXPECT_EQ(cameras(), desk);
    // A list without the real phone from anybody else leaves its camera alone.
    view({"Quorvi – Desk", "--set-phone-list", ""}, "", 1);
    EXPECT_EQ(cameras(), desk);
}

// A process that connected as the signed application and then exec'd another program keeps
// its connection, but is judged on what it runs when it acts.
TEST_F(ExtensionProgramTest, AClientThatExecsAnotherProgramMayNeitherFeedNorRewriteTheList) {
    auto hijacker = peer({"hijack", "--socket", folder.socket().string(), "--uid", kBaseUID, "--exec",
                          builtProgram("extension_test_peer")},
                         signedProducer().string());
    ASSERT_EQ(hijacker->waitForExit(20s), 0) << hijacker->transcript();
    EXPECT_TRUE(hijacker->waitForLine("identified", 1s)) << hijacker->transcript();
    const std::string refused = std::to_string(camera::kCMIOHardwareIllegalOperationError);
    EXPECT_EQ(hijacker->count("start status " + refused), 1) << hijacker->transcript();
    EXPECT_EQ(hijacker->count("set status " + refused), 1) << hijacker->transcript();
    EXPECT_EQ(cameras(), std::vector<std::string>{"Quorvi  (UID " + kBaseUID + ")"});
    EXPECT_EQ(extension->countContaining("may not start Quorvi Sink: it was identified running "), 1)
        << extension->transcript();
    EXPECT_EQ(extension->countContaining("may not write a property: it was identified running "), 1);
}

TEST_F(ExtensionProgramTest, SixPhonesGiveFourCameras) {
    std::string list;
    for (int i = 1; i <= 6; ++i)
        list += (i > 1 ? "\\n" : "") + std::string("PHONE00") + std::to_string(i) + "\\tPhone " +
                std::to_string(i);
    setPhoneList("Quorvi", list);
    EXPECT_EQ(cameras(), (std::vector<std::string>{
                             "Quorvi – Phone 1  (UID " + phoneUID("PHONE001") + ")",
                             "Quorvi – Phone 2  (UID " + phoneUID("PHONE002") + ")",
                             "Quorvi – Phone 3  (UID " + phoneUID("PHONE003") + ")",
                             "Quorvi – Phone 4  (UID " + phoneUID("PHONE004") + ")",
                         }));
}

TEST_F(ExtensionProgramTest, ACameraBeingReadIsRemovedOnlyWhenItsReaderStops) {
    setPhoneList("Quorvi", "ABCD1234\\tDesk");
    // Long enough to outlast the two listings below on a loaded machine.
    auto r = reader(phoneUID("ABCD1234"), 6.0);
    setPhoneList("Quorvi – Desk", "");
    EXPECT_EQ(cameras(), std::vector<std::string>{"Quorvi – Desk  (UID " + phoneUID("ABCD1234") + ")"});
    ASSERT_EQ(r->waitForExit(15s), 0);
    EXPECT_GT(number(readerResult(*r), "text"), 10); // "Quorvi — waiting for Desk" all along
    EXPECT_TRUE(
        eventually([&] { return cameras() == std::vector<std::string>{"Quorvi  (UID " + kBaseUID + ")"}; }));
    EXPECT_EQ(extension->count("removed phone camera Quorvi – Desk"), 1);
}

TEST_F(ExtensionProgramTest, ASignedProducerAtSixtyIsPacedToTheReadersThirty) {
    const fs::path producer = signedProducer();
    // The reader outlasts the feed and the one-second hold after it by over a second, so the
    // placeholder shows again however late the producer starts.
    auto r = reader(kBaseUID, 5.0);
    // 4:3 pictures into the 16:9 format: black bars left and right.
    auto f = feeder(producer, kBaseUID, 2.5, 1440, 1080, 60);
    ASSERT_TRUE(f->waitForLine("start status 0", 10s)) << f->transcript() << extension->transcript();
    ASSERT_EQ(f->waitForExit(15s), 0) << f->transcript();
    ASSERT_EQ(r->waitForExit(15s), 0) << r->transcript();

    const auto result = readerResult(*r);
    double fed = -1;
    for (const auto& line : f->lines())
        if (line.rfind("fed ", 0) == 0) fed = std::stod(line.substr(4));
    // When the feed ended its last picture filled the live second, 15 times a second, until the
    // placeholder: the reader never waited for a frame (before, it waited the whole second).
    ASSERT_TRUE(extension->waitForContaining("live frames stopped: last frame repeated", 5s))
        << extension->transcript();
    double repeats = -1;
    for (const auto& line : extension->lines()) {
        const auto at = line.find("last frame repeated ");
        if (at != std::string::npos) repeats = std::stod(line.substr(at + 20));
    }
    EXPECT_GE(repeats, 5);
    EXPECT_LE(repeats, 16);
    EXPECT_LT(number(result, "gap"), 500) << r->transcript();
    const double live = number(result, "live") - repeats;
    // The reader never gets more than its 30 a second. The producer aims at 60; a loaded machine
    // (ThreadSanitizer on two busy cores: under 40) slows it down, and with it what the reader
    // can get, so the pacer's drops are checked where the producer ran well above 30, and the
    // reader's share against what it could have had.
    const double fedRate = fed / 2.5, liveRate = live / 2.5;
    EXPECT_LE(liveRate, 34.0) << "live " << live << " fed " << fed;
    if (fedRate > 36.0) {
        EXPECT_LT(live, fed - 2.5 * 5) << "live " << live << " fed " << fed;
    }
    EXPECT_GT(liveRate, 0.6 * std::min(fedRate, 30.0)) << "live " << live << " fed " << fed;
    EXPECT_EQ(number(result, "pillarbox"), live + repeats);
    EXPECT_TRUE(extension->waitForLine("sink stream started by com.lantrel.QuorviMac", 1s));
    EXPECT_EQ(extension->count("sink client signingID=com.lantrel.QuorviMac → allowed"), 1);
    EXPECT_TRUE(extension->waitForLine("sink stream stopped", 5s));
    // The placeholder came before the producer and after it: nothing but those two kinds.
    EXPECT_GT(number(result, "placeholder"), 5);
    EXPECT_EQ(number(result, "live") + number(result, "placeholder"), number(result, "frames"));
}

TEST_F(ExtensionProgramTest, LiveFramesHoldThePlaceholderOffAndTheFirstIsLogged) {
    const fs::path producer = signedProducer();
    // Consumed while nobody reads: they only hold the placeholder off.
    auto f = feeder(producer, kBaseUID, 3.0, 1280, 720, 30);
    ASSERT_TRUE(f->waitForLine("consumed", 10s)) << f->transcript();
    auto r = reader(kBaseUID, 1.5);
    ASSERT_EQ(r->waitForExit(15s), 0);
    const auto result = readerResult(*r);
    EXPECT_EQ(number(result, "placeholder"), 0);
    EXPECT_NEAR(number(result, "live"), 45, 8);
    EXPECT_EQ(number(result, "pillarbox"), 0); // 16:9 fills 16:9
    EXPECT_EQ(extension->count("forwarded live frame #1 (1280x720 → format[0] 1920x1080 @ 30.00 fps, paced=0 "
                               "convertFail=0)"),
              1)
        << extension->transcript();
    f->signal(SIGKILL);
}

TEST_F(ExtensionProgramTest, AnUnsignedProducerIsRefused) {
    auto f = feeder(builtProgram("extension_test_peer"), kBaseUID, 0.5);
    ASSERT_TRUE(f->waitForExit(10s).has_value());
    EXPECT_EQ(f->count("start status 0"), 0) << f->transcript();
    EXPECT_TRUE(
        extension->waitForLine("sink start refused for unknown (pid " + std::to_string(f->pid()) + ")", 5s))
        << extension->transcript();
}

TEST_F(ExtensionProgramTest, TheApplicationsIdentifierSignedByAnotherTeamIsRefused) {
    if (!fs::exists(fs::path(QUORVI_BUILD_SIGNING_IDENTITY).parent_path() / "anchor.key"))
        GTEST_SKIP() << "needs the build's development anchor";
    auto f = feeder(signedProducer("OTHERTEAM9"), kBaseUID, 0.5);
    ASSERT_TRUE(f->waitForExit(10s).has_value());
    EXPECT_EQ(f->count("start status 0"), 0) << f->transcript();
    const std::string pid = std::to_string(f->pid());
    EXPECT_TRUE(extension->waitForLine("sink start refused for unknown (pid " + pid + ")", 5s))
        << extension->transcript();
    EXPECT_EQ(extension->count("sink client pid " + pid +
                               " identifier=com.lantrel.QuorviMac team=OTHERTEAM9 → refused"),
              1);
}

TEST_F(ExtensionProgramTest, KillingAReaderOrTheProducerLeavesTheOthersServed) {
    const fs::path producer = signedProducer();
    auto doomed = reader(kBaseUID, 30.0);
    // Reads on past the producer's end (the feeder's start, two seconds of frames, one second
    // before the placeholder), however slowly the machine starts programs.
    auto survivor = reader(kBaseUID, 8.0);
    auto f = feeder(producer, kBaseUID, 30.0, 1920, 1080, 30);
    ASSERT_TRUE(f->waitForLine("start status 0", 10s)) << f->transcript();
    // Both readers are served live frames; then one dies and the other is served a second more.
    ASSERT_TRUE(doomed->waitForLine("live 30", 10s)) << doomed->transcript();
    ASSERT_TRUE(survivor->waitForLine("live 30", 10s)) << survivor->transcript();
    doomed->signal(SIGKILL);
    doomed->waitForExit(5s);
    ASSERT_TRUE(survivor->waitForLine("live 60", 10s)) << survivor->transcript();
    f->signal(SIGKILL);
    f->waitForExit(5s);
    EXPECT_TRUE(extension->waitForLine("sink stream stopped", 5s)) << extension->transcript();
    ASSERT_EQ(survivor->waitForExit(15s), 0);
    const auto result = readerResult(*survivor);
    EXPECT_GT(number(result, "live"), 45);       // about 2 s of the producer's 30 fps
    EXPECT_GT(number(result, "placeholder"), 5); // and the placeholder again once it died
    EXPECT_EQ(cameras(), std::vector<std::string>{"Quorvi  (UID " + kBaseUID + ")"});
    auto again = reader(kBaseUID, 0.5);
    ASSERT_EQ(again->waitForExit(10s), 0);
    EXPECT_GT(number(readerResult(*again), "frames"), 3);
}

} // namespace
} // namespace qv::ext
