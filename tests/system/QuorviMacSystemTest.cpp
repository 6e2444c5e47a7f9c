// QuorviMac run as its own process against the phone simulator's usbmuxd, checked from
// outside through its log lines, its exit status and its signals.
#include "tests/system/QuorviSystemTestBed.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

using namespace qv::test;
using namespace std::chrono_literals;

namespace {

class QuorviMacSystemTest : public QuorviSystemTestBed {};

} // namespace

TEST_F(QuorviMacSystemTest, TwoPhonesAttachAndOneDetachesByItsOwnName) {
    auto sim = startSim({"Desk iPhone:00008030-001A2B3C4D5E6F70", "Studio iPhone:00008101-000A1B2C3D4E"});
    auto app = startApp();
    ASSERT_TRUE(app->waitForLine("QuorviMac: connected to usbmuxd, sent Listen", 10s)) << app->transcript();
    ASSERT_TRUE(app->waitForLine("QuorviMac: iPhone attached (DeviceID 2) — 2 phone(s)", 10s)) << app->transcript();
    EXPECT_EQ(app->count("QuorviMac: iPhone attached (DeviceID 1) — 1 phone(s)"), 1);
    ASSERT_TRUE(app->waitForLine("QuorviMac: device attached DeviceID=1", 5s));
    EXPECT_TRUE(app->waitForLine("QuorviMac: device attached DeviceID=2", 5s));
    // The simulator answers the lockdown name question, so the detach line names the phone.
    ASSERT_TRUE(app->waitForContaining("QuorviMac: stats [Desk iPhone] ", 10s)) << app->transcript();
    sim->send("detach \"Desk iPhone\"\n");
    ASSERT_TRUE(app->waitForLine("QuorviMac: iPhone detached (Desk iPhone) — 1 phone(s) left", 10s))
        << app->transcript();
    EXPECT_TRUE(app->waitForLine("QuorviMac: device detached DeviceID=1", 5s));
    EXPECT_EQ(app->countContaining("iPhone attached"), 2);
}

TEST_F(QuorviMacSystemTest, DaemonRestartReconnectsWithoutAttachingKnownPhonesAgain) {
    auto sim = startSim({"Desk iPhone:00008030-001A2B3C4D5E6F70"});
    auto app = startApp();
    ASSERT_TRUE(app->waitForLine("QuorviMac: iPhone attached (DeviceID 1) — 1 phone(s)", 10s)) << app->transcript();
    ASSERT_TRUE(app->waitForLine("QuorviMac: device attached DeviceID=1", 10s)) << app->transcript();
    sim.reset(); // the daemon goes away
    ASSERT_TRUE(app->waitForLine("QuorviMac: listen connection dropped — retrying in 2s", 10s)) << app->transcript();
    sim = startSim({"Desk iPhone:00008030-001A2B3C4D5E6F70"});
    ASSERT_TRUE(app->waitForLine("QuorviMac: connected to usbmuxd, sent Listen", 15s, 2)) << app->transcript();
    ASSERT_TRUE(app->waitForLine("QuorviMac: device attached DeviceID=1", 5s, 2)) << app->transcript();
    EXPECT_EQ(app->countContaining("QuorviMac: iPhone attached"), 1) << app->transcript();
    EXPECT_EQ(app->countContaining("QuorviMac: iPhone detached"), 0) << app->transcript();
}

TEST_F(QuorviMacSystemTest, WithoutADaemonItRetriesWithOneLinePerAttempt) {
    auto app = startApp();
    ASSERT_TRUE(app->waitForLine("QuorviMac: cannot open usbmuxd socket — retrying in 2s", 10s, 3))
        << app->transcript();
    // Then a daemon appears and the phone already plugged in is found.
    auto sim = startSim({"Desk iPhone:00008030-001A2B3C4D5E6F70"});
    EXPECT_TRUE(app->waitForLine("QuorviMac: iPhone attached (DeviceID 1) — 1 phone(s)", 10s)) << app->transcript();
}

TEST_F(QuorviMacSystemTest, ASecondInstanceNamesTheFirstAndExitsWhileTheFirstCarriesOn) {
    auto sim = startSim({"Desk iPhone:00008030-001A2B3C4D5E6F70"});
    auto first = startApp();
    ASSERT_TRUE(first->waitForContaining("QuorviMac: launched from ", 10s)) << first->transcript();
    auto second = startApp();
    auto status = second->waitForExit(10s);
    ASSERT_TRUE(status.has_value()) << second->transcript();
    EXPECT_EQ(second->count("QuorviMac: another instance is already running (pid [" +
                            std::to_string(first->pid()) + "]) — exiting"),
              1)
        << second->transcript();
    EXPECT_EQ(second->countContaining("connected to usbmuxd"), 0);
    EXPECT_EQ(second->countContaining("launched from"), 0);
    // The first one is undisturbed: still running and still following the daemon.
    EXPECT_FALSE(first->waitForExit(0ms).has_value());
    sim->send("attach \"Studio iPhone\"\n");
    EXPECT_TRUE(first->waitForLine("QuorviMac: iPhone attached (DeviceID 2) — 2 phone(s)", 10s))
        << first->transcript();
}

TEST_F(QuorviMacSystemTest, TerminationSignalsEndTheProgramCleanly) {
    for (int sig : {SIGTERM, SIGINT}) {
        auto sim = startSim({"Desk iPhone:00008030-001A2B3C4D5E6F70"});
        auto app = startApp();
        ASSERT_TRUE(app->waitForLine("QuorviMac: iPhone attached (DeviceID 1) — 1 phone(s)", 10s))
            << app->transcript();
        app->signal(sig);
        // It ends by itself with status 0 (a shutdown that hangs stays past the deadline); how
        // fast depends on the machine's load, which this test does not measure.
        auto status = app->waitForExit(10s);
        ASSERT_TRUE(status.has_value()) << "signal " << sig << "\n" << app->transcript();
        EXPECT_EQ(*status, 0);
        EXPECT_EQ(app->countContaining("listen connection dropped"), 0) << app->transcript();
    }
}
