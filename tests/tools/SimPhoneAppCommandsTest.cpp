/*
 * Checks the options and console commands that shape the simulated phone application, including
 * its deliberate faults. Command-line values end up in the phoneApp part of SimOptions, while the
 * console commands act on a SimPhoneApps collection, on one named phone or on all of them. The
 * console tests share a fixture that connects the two, then compare the reply text and the state
 * of the application it names.
 */
#include "tools/quorvi-sim/SimPhoneAppCommands.h"
#include "tools/quorvi-sim/SimConsole.h"
#include "tools/quorvi-sim/SimOptions.h"
#include "tools/quorvi-sim/SimPhoneApps.h"

#include <gtest/gtest.h>

namespace qv::sim {
namespace {

using namespace std::chrono_literals;

TEST(SimPhoneAppOptionsTest, ParsesCodecSizeRateAndFaults) {
    // Mixes "--fps=60" with the two-word form, since both spellings must give the same result. The
    // numbers differ from one another so that a value stored in the wrong field shows up.
    auto o = SimOptions::parse({"--codec",
                                "hevc",
                                "--size",
                                "1280x720",
                                "--fps=60",
                                "--keyframe-interval",
                                "0",
                                "--app-closed",
                                "--app-idle",
                                "--app-silent",
                                "--app-not-reading",
                                "--corrupt-every",
                                "5",
                                "--corrupt-bytes",
                                "7",
                                "--implausible-every",
                                "9",
                                "--drop-after",
                                "1500",
                                "--restart-every",
                                "4000",
                                "--restart-downtime",
                                "250"});
    ASSERT_TRUE(o) << o.error();
    const auto& a = o->phoneApp;
    EXPECT_EQ(a.codec, TestPatternEncoder::Codec::hevc);
    EXPECT_EQ(a.camera.resolution, "1280x720");
    EXPECT_EQ(a.camera.frameRate, "60");
    EXPECT_EQ(a.keyframeInterval, 0);
    EXPECT_FALSE(a.listening);
    // "--app-idle" turns off video but not the application itself; "--app-silent" is a separate
    // flag.
    EXPECT_FALSE(a.video);
    EXPECT_TRUE(a.silent);
    EXPECT_FALSE(a.readsCommands);
    EXPECT_EQ(a.corruptEvery, 5);
    EXPECT_EQ(a.corruptBytes, 7);
    EXPECT_EQ(a.implausibleEvery, 9);
    EXPECT_EQ(a.dropAfter, 1500ms);
    EXPECT_EQ(a.restartEvery, 4000ms);
    EXPECT_EQ(a.restartDowntime, 250ms);
}

TEST(SimPhoneAppOptionsTest, DefaultsServeVideo) {
    auto o = SimOptions::parse(std::vector<std::string>{});
    ASSERT_TRUE(o);
    EXPECT_TRUE(o->phoneApp.listening);
    EXPECT_TRUE(o->phoneApp.video);
    EXPECT_FALSE(o->phoneApp.silent);
    EXPECT_TRUE(o->phoneApp.readsCommands);
}

TEST(SimPhoneAppOptionsTest, RefusesBadValues) {
    // 0 and 241 lie outside the accepted frame rates, "30fps" has trailing text, and a pure switch
    // such as "--app-closed" takes no value.
    const std::vector<std::vector<std::string>> bad = {
        {"--codec", "vp9"},       {"--size", "641x360"},  {"--size", "big"},
        {"--fps", "0"},           {"--fps", "241"},       {"--fps", "30fps"},
        {"--corrupt-every", "0"}, {"--drop-after", "-1"}, {"--keyframe-interval", "x"},
        {"--app-closed=yes"},
    };
    for (const auto& args : bad) {
        auto parsed = SimOptions::parse(args);
        EXPECT_FALSE(parsed.ok()) << args[0] << " " << (args.size() > 1 ? args[1] : "");
        EXPECT_FALSE(parsed.error().empty());
    }
}

class SimPhoneAppCommandsTest : public ::testing::Test {
protected:
    // Runs after both members exist, so the installed commands can refer to them.
    SimPhoneAppCommandsTest() { SimPhoneAppCommands::install(console, apps); }
    // Declared before the console, so it is destroyed after it and outlives the commands that use
    // it.
    SimPhoneApps apps;
    SimConsole console{-1, nullptr};
};

TEST_F(SimPhoneAppCommandsTest, OpenAndCloseOnePhoneOrAll) {
    EXPECT_EQ(console.execute("app close Anna"), "the application of \"Anna\" is closed");
    EXPECT_FALSE(apps.app("Anna")->isListening());
    // Asking for an application by a name not seen before creates it, so Bob starts here with
    // defaults that "app close Anna" left alone.
    EXPECT_TRUE(apps.app("Bob")->isListening());
    EXPECT_EQ(console.execute("app close"), "every phone application is closed");
    EXPECT_FALSE(apps.app("Bob")->isListening());
    EXPECT_FALSE(apps.app("Carol")->isListening()); // made later, with the changed defaults
    EXPECT_EQ(console.execute("app open \"Anna\""), "the application of \"Anna\" listens");
    EXPECT_TRUE(apps.app("Anna")->isListening());
}

TEST_F(SimPhoneAppCommandsTest, FaultsReachTheApplication) {
    // The test keeps the first end in pair, so the connection stays open until the application
    // drops it.
    auto pair = net::Socket::pair();
    ASSERT_TRUE(apps.app("Anna")->serve(std::move(pair->second)));
    EXPECT_EQ(apps.app("Anna")->openConnections(), 1);
    EXPECT_EQ(console.execute("app reading off Anna"), "the application of \"Anna\" leaves commands unread");
    EXPECT_EQ(console.execute("app silent on Anna"), "the application of \"Anna\" is silent");
    EXPECT_EQ(console.execute("app drop Anna"), "dropped the connections of the application of \"Anna\"");
    // Read straight after the reply, with no waiting: the connections must already be gone when
    // the command returns.
    EXPECT_EQ(apps.app("Anna")->openConnections(), 0);
    EXPECT_EQ(console.execute("app restart 200 Anna"),
              "restarting the application of \"Anna\" (closed for 200 ms)");
    // A restart closes the application at once; 200 ms is how long it stays closed.
    EXPECT_FALSE(apps.app("Anna")->isListening());
    EXPECT_NE(console.execute("app status Anna").find("\"Anna\": closed connections=0"), std::string::npos);
}

TEST_F(SimPhoneAppCommandsTest, RefusesBadArguments) {
    for (const char* line : {"app", "app silent", "app silent maybe", "app restart soon", "app garbage 0",
                             "app fly", "app drop A B"}) {
        // rfind with position 0 matches only at the start of the reply, so this is a prefix test.
        // The lines cover a missing action, missing and invalid values, an unknown action and one
        // phone name too many.
        EXPECT_EQ(console.execute(line).rfind("error: ", 0), 0u) << line;
    }
}

} // namespace
} // namespace qv::sim
