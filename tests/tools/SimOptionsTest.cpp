/*
 * Covers the simulator's two text inputs: the command line, parsed into options or an error, and
 * console lines, split into words and executed. The console test works on a SimUsbmuxd that is
 * never started, so attaching and detaching are judged by the reply text and by the daemon's own
 * list of phones.
 */
#include "tools/quorvi-sim/SimOptions.h"
#include "tools/quorvi-sim/SimConsole.h"
#include "tools/quorvi-sim/SimPhoneApp.h"
#include "tools/quorvi-sim/SimUsbmuxd.h"
#include "tools/quorvi-sim/SimUsbmuxdCommands.h"

#include <gtest/gtest.h>

namespace qv::sim {
namespace {

TEST(SimOptionsTest, ParsesSocketAndPhones) {
    // Both spellings are accepted, with the value as the next argument or after an equals sign. A
    // name without a colon leaves the serial empty.
    auto o = SimOptions::parse({"--socket", "/tmp/x.sock", "--phone", "Anna:SER-1", "--phone=Bob's iPhone"});
    ASSERT_TRUE(o) << o.error();
    EXPECT_EQ(o->socketPath, "/tmp/x.sock");
    ASSERT_EQ(o->phones.size(), 2u);
    EXPECT_EQ(o->phones[0].name, "Anna");
    EXPECT_EQ(o->phones[0].serial, "SER-1");
    EXPECT_EQ(o->phones[1].name, "Bob's iPhone");
    EXPECT_EQ(o->phones[1].serial, "");
}

TEST(SimOptionsTest, RefusesBadArguments) {
    // An empty value is refused just like a missing one, and a replay file that does not exist
    // already fails at parsing. The slice counts 0 and 17 are refused, while the next test accepts
    // 4.
    const std::vector<std::vector<std::string>> bad = {
        {"--bogus"},         {"--socket"},         {"--socket", ""},
        {"--phone", ":SER"}, {"--phone", "Name:"}, {"--help=yes"},
        {"--replay-file"},   {"--replay-file", ""}, {"--replay-file", "/nonexistent/stream.h264"},
        {"--content", "noisy"}, {"--bitrate", "50"}, {"--bitrate", "x"}, {"--wavefront", "yes"},
        {"--slices", "0"},   {"--slices", "17"},
    };
    for (const auto& args : bad) {
        auto parsed = SimOptions::parse(args);
        EXPECT_FALSE(parsed.ok()) << args[0];
        EXPECT_FALSE(parsed.error().empty());
    }
}

TEST(SimOptionsTest, PhoneLikeContentAndCoding) {
    auto o = SimOptions::parse({"--content", "camera", "--bitrate", "35000", "--wavefront", "off", "--slices", "4"});
    ASSERT_TRUE(o) << o.error();
    EXPECT_EQ(o->phoneApp.content, TestPatternPicture::Content::camera);
    EXPECT_EQ(o->phoneApp.bitrateKbps, 35000);
    EXPECT_FALSE(o->phoneApp.wavefront);
    EXPECT_EQ(o->phoneApp.slices, 4);
    // No arguments at all is valid. The bit rate then stays 0, although a small rate such as 50 is
    // refused when asked for.
    auto d = SimOptions::parse({});
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->phoneApp.content, TestPatternPicture::Content::simple);
    EXPECT_EQ(d->phoneApp.bitrateKbps, 0);
    EXPECT_TRUE(d->phoneApp.wavefront);
}

// Camera content at its default rate codes at about what a phone sends.
TEST(SimOptionsTest, APhonesBitRateGrowsWithThePixelRate) {
    EXPECT_EQ(SimPhoneApp::phoneBitrateKbps(1920, 1080, 30), 10000);
    // The rate grows more slowly than the pixels: eight times the pixel rate of 1080p at 30 gives
    // about 3.5 times the bits, and twice gives about 1.5 times.
    EXPECT_NEAR(SimPhoneApp::phoneBitrateKbps(3840, 2160, 60), 35000, 500);
    EXPECT_NEAR(SimPhoneApp::phoneBitrateKbps(1920, 1080, 60), 15200, 200);
    // Tiny pictures stop at a floor instead of shrinking towards zero.
    EXPECT_GE(SimPhoneApp::phoneBitrateKbps(16, 16, 1), 100);
}

TEST(SimConsoleTest, SplitsWordsWithQuotes) {
    EXPECT_EQ(SimConsole::split("attach \"Anna's iPhone\" SER-1"),
              (std::vector<std::string>{"attach", "Anna's iPhone", "SER-1"}));
    // Runs of blanks and tabs separate words without making empty ones; only a pair of quotes does
    // that. An unclosed quote gives no result, which differs from an empty list.
    EXPECT_EQ(SimConsole::split("  detach\tA  "), (std::vector<std::string>{"detach", "A"}));
    EXPECT_EQ(SimConsole::split("x \"\""), (std::vector<std::string>{"x", ""}));
    EXPECT_FALSE(SimConsole::split("attach \"open"));
}

TEST(SimConsoleTest, PhoneCommandsDriveTheDaemon) {
    SimUsbmuxd daemon;
    SimConsole console(-1, stdout);
    // The console knows attach and detach only once they are installed, so this comes before the
    // first execute().
    SimUsbmuxdCommands::install(console, daemon);
    EXPECT_EQ(console.execute("attach \"Anna iPhone\" SER-1"),
              "attached DeviceID=1 serial=SER-1 connection=USB name=\"Anna iPhone\"");
    // DeviceIDs count up across USB and network phones alike. A phone attached without a serial
    // gets one derived from its name.
    EXPECT_EQ(console.execute("attach-network N"),
              "attached DeviceID=2 serial=" + SimUsbmuxd::serialForName("N") +
                  " connection=Network name=\"N\"");
    EXPECT_EQ(daemon.phones().size(), 2u);
    EXPECT_EQ(console.execute("detach \"Anna iPhone\""),
              "detached DeviceID=1 serial=SER-1 connection=USB name=\"Anna iPhone\"");
    EXPECT_EQ(console.execute("detach Nobody"), "error: no phone named \"Nobody\"");
    EXPECT_EQ(console.execute("frobnicate"), "error: unknown command \"frobnicate\" (try \"help\")");
    EXPECT_EQ(console.execute(""), "");
    ASSERT_EQ(daemon.phones().size(), 1u);
    EXPECT_EQ(daemon.phones()[0].name, "N");
}

} // namespace
} // namespace qv::sim
