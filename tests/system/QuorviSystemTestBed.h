#pragma once

// QuorviMac and the phone simulator run as their own processes in a temporary home: the
// daemon socket, the runtime and configuration folders, and the time scale they share.
#include "tests/support/ChildProgram.h"
#include "tests/support/ProcessSweep.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qv::test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class QuorviSystemTestBed : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.ok());
        fs::create_directories(dir_ / "runtime");
        fs::permissions(dir_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
        socket_ = (dir_ / "usbmuxd.sock").string();
    }

    // Everything the test started ends with it: the application, the extension it started
    // (which outlives the application, as it should), and whatever a relaunch opened.
    void TearDown() override { ProcessSweep::endAllWith("XDG_RUNTIME_DIR=" + (dir_ / "runtime").string()); }

    std::unique_ptr<ChildProgram> startSim(std::vector<std::string> phones) {
        std::vector<std::string> args{"--socket", socket_};
        for (auto& p : phones) {
            args.push_back("--phone");
            args.push_back(p);
        }
        auto sim = std::make_unique<ChildProgram>(builtProgram("quorvi-sim"), args, environment());
        EXPECT_TRUE(sim->waitForContaining("USBMUXD_SOCKET_ADDRESS=", 10s)) << sim->transcript();
        return sim;
    }

    std::unique_ptr<ChildProgram> startSimWith(std::vector<std::string> args) {
        args.insert(args.begin(), {"--socket", socket_});
        auto sim = std::make_unique<ChildProgram>(builtProgram("quorvi-sim"), args, environment());
        EXPECT_TRUE(sim->waitForContaining("USBMUXD_SOCKET_ADDRESS=", 10s)) << sim->transcript();
        return sim;
    }

    std::unique_ptr<ChildProgram> startApp() {
        return std::make_unique<ChildProgram>(builtProgram("QuorviMac"), std::vector<std::string>{},
                                              environment());
    }

    std::map<std::string, std::string> environment() const {
        return {{"USBMUXD_SOCKET_ADDRESS", "UNIX:" + socket_},
                {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
                {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                {"XDG_DATA_HOME", (dir_ / "data").string()},
                {"QUORVI_APPLICATIONS_DIR", (dir_ / "Applications").string()},
                {"QT_QPA_PLATFORM", "offscreen"},
                {"QUORVI_TIME_SCALE", "0.25"},
                // Under the sanitizers, leak reports at exit would come from the GUI toolkit's
                // own process-lifetime allocations and change the exit status checked here; the
                // unit tests keep leak checking on.
                {"ASAN_OPTIONS", "detect_leaks=0"}};
    }

    TempDir temp_{"quorvi-system"};
    const fs::path dir_ = temp_.path();
    std::string socket_;
};


} // namespace qv::test
