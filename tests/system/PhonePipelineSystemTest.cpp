// A phone's whole pipeline in QuorviMac, run as its own process against the simulator's daemon,
// lockdown service and phone application, checked from outside through the log lines of both.
#include "tests/system/QuorviSystemTestBed.h"

#include <gtest/gtest.h>

#include <regex>

using namespace qv::test;
using namespace std::chrono_literals;

namespace {

class PhonePipelineSystemTest : public QuorviSystemTestBed {
protected:
    // The numbers of the newest statistics line for the phone, by label.
    static std::map<std::string, std::string> lastStats(const ChildProgram& app, const std::string& name) {
        std::map<std::string, std::string> values;
        const std::string prefix = "QuorviMac: stats [" + name + "] ";
        for (const auto& line : app.lines()) {
            if (line.rfind(prefix, 0) != 0) continue;
            values.clear();
            static const std::regex pair("([A-Za-z]+)=(\\S+)");
            std::string rest = line.substr(prefix.size());
            for (std::sregex_iterator it(rest.begin(), rest.end(), pair), end; it != end; ++it)
                values[(*it)[1]] = (*it)[2];
        }
        return values;
    }

    // Waits until the newest statistics line of the phone satisfies the predicate.
    static bool waitForStats(const ChildProgram& app, const std::string& name,
                             const std::function<bool(std::map<std::string, std::string>&)>& predicate,
                             std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        int seen = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            if (app.waitForContaining("QuorviMac: stats [" + name + "] ", 500ms, seen + 1)) {
                ++seen;
                auto values = lastStats(app, name);
                if (predicate(values)) return true;
            }
        }
        return false;
    }
};

} // namespace

TEST_F(PhonePipelineSystemTest, APhoneStreamsIntoItsSessionWithStatisticsEveryFiveSeconds) {
    auto sim = startSimWith(
        {"--phone", "Desk iPhone:00008030-001A2B3C4D5E6F70", "--size", "320x180", "--fps", "30", "--app-closed"});
    auto app = startApp();
    // The tunnel and the name lookup start together; with the application opened once the
    // phone's own name is known, the session's lines carry it.
    ASSERT_TRUE(app->waitForContaining("QuorviMac: stats [Desk iPhone] tunnel=false ", 10s)) << app->transcript();
    sim->send("app open\n");
    ASSERT_TRUE(app->waitForLine("QuorviMac: [Desk iPhone] iPhone stream connected", 10s)) << app->transcript();
    // The session and its preview each ask for the phone's status on connection.
    EXPECT_TRUE(sim->waitForContaining("command {\"cmd\":\"getStatus\",\"v\":1}", 5s, 2)) << sim->transcript();
    EXPECT_TRUE(app->waitForLine("QuorviMac: decompression session ready 320x180", 5s)) << app->transcript();

    int64_t firstDecoded = -1;
    ASSERT_TRUE(waitForStats(*app, "Desk iPhone",
                             [&](auto& v) {
                                 if (v["tunnel"] != "true") return false;
                                 const int64_t decoded = std::stoll(v["decoded"]);
                                 if (decoded == 0) return false;
                                 if (firstDecoded < 0) {
                                     firstDecoded = decoded;
                                     return false;
                                 }
                                 const int fps = std::stoi(v["fps"]);
                                 return decoded > firstDecoded && fps >= 27 && fps <= 33;
                             },
                             15s))
        << app->transcript();
    auto stats = lastStats(*app, "Desk iPhone");
    EXPECT_EQ(stats["decodeErr"], "0");
    EXPECT_GT(std::stoll(stats["nalu"]), 0);
    EXPECT_GE(std::stoll(stats["config"]), 1);
    EXPECT_TRUE(app->waitForContaining("QuorviMac: stats [control] extension=", 1s));

    // The phone application closes the connection: the session reports it and gets it back.
    sim->send("app drop\n");
    EXPECT_TRUE(app->waitForLine("QuorviMac: [Desk iPhone] iPhone stream disconnected", 5s)) << app->transcript();
    EXPECT_TRUE(app->waitForLine("QuorviMac: [Desk iPhone] iPhone stream connected", 10s, 2)) << app->transcript();
}

TEST_F(PhonePipelineSystemTest, APhoneWhoseLockdownIsSilentKeepsItsProvisionalName) {
    auto sim = startSimWith({"--app-closed"});
    sim->send("lockdown silence\n");
    sim->send("attach \"Desk iPhone\" 00008030-001A2B3C4D5E6F70\n");
    auto app = startApp();
    ASSERT_TRUE(app->waitForLine("QuorviMac: device name unavailable for DeviceID 1 — using iPhone 6F70", 10s))
        << app->transcript() << sim->transcript();
    EXPECT_TRUE(app->waitForContaining("QuorviMac: stats [iPhone 6F70] tunnel=false ", 10s)) << app->transcript();
    // The application is closed: the first refusal is logged, then quiet until the tenth.
    EXPECT_TRUE(app->waitForLine(
        "QuorviMac: tunnel open failed: Connect refused (Number=3) (attempt 1) — retrying in 0.25s", 1s))
        << app->transcript();
    EXPECT_EQ(app->countContaining("(attempt 2)"), 0);
    sim->send("app open\n");
    EXPECT_TRUE(app->waitForContaining("QuorviMac: tunnel established to port 2347 after ", 10s)) << app->transcript();
    EXPECT_TRUE(app->waitForContaining("failed attempt(s) (last: Connect refused (Number=3))", 1s));
    EXPECT_TRUE(app->waitForLine("QuorviMac: [iPhone 6F70] iPhone stream connected", 5s)) << app->transcript();
}

TEST_F(PhonePipelineSystemTest, TwoPhonesHaveSeparatePipelinesAndCounters) {
    auto sim = startSimWith({"--phone", "Desk iPhone:00008030-001A2B3C4D5E6F70", "--size", "160x96"});
    auto app = startApp();
    ASSERT_TRUE(app->waitForContaining("] iPhone stream connected", 10s)) << app->transcript();
    sim->send("app close \"Desk iPhone\"\n");
    sim->send("app drop \"Desk iPhone\"\n");
    sim->send("attach \"Studio iPhone\" 00008101-000A1B2C3D4E\n");
    ASSERT_TRUE(app->waitForContaining("] iPhone stream connected", 10s, 2)) << app->transcript();

    // Studio streams while Desk stays down: each line carries its own phone's counters.
    ASSERT_TRUE(waitForStats(*app, "Studio iPhone",
                             [](auto& v) { return v["tunnel"] == "true" && std::stoll(v["decoded"]) > 0; }, 15s))
        << app->transcript();
    auto desk = lastStats(*app, "Desk iPhone");
    EXPECT_EQ(desk["tunnel"], "false");
    // Lines come in attachment order: Desk (order 1) before Studio (order 2).
    auto lines = app->lines();
    int deskIndex = -1, studioIndex = -1;
    for (int i = int(lines.size()) - 1; i >= 0 && (deskIndex < 0 || studioIndex < 0); --i) {
        if (studioIndex < 0 && lines[i].rfind("QuorviMac: stats [Studio iPhone]", 0) == 0) studioIndex = i;
        if (studioIndex >= 0 && deskIndex < 0 && lines[i].rfind("QuorviMac: stats [Desk iPhone]", 0) == 0)
            deskIndex = i;
    }
    ASSERT_GE(deskIndex, 0);
    EXPECT_EQ(deskIndex + 1, studioIndex);
}
