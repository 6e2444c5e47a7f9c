// The relauncher opens a bundle after its pause, from a process of its own, whatever the
// bundle's path holds.

#include "platform/sys/ApplicationRelauncher.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdlib.h>
#include <sys/stat.h>
#include <thread>

namespace qv::sys {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test a temporary folder of its own, in which it builds small script bundles and
// watches for the file those scripts write.
class ApplicationRelauncherTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(temp_.ok()); }

    // A bundle whose executable writes its first argument-free run into `marker`.
    fs::path makeBundle(const std::string& folderName, const std::string& executable) {
        fs::path bundle = dir_ / folderName / "Test.app";
        fs::create_directories(bundle / "Contents" / "MacOS");
        std::ofstream(bundle / "Contents" / "Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>CFBundleExecutable</key><string>"
            << executable << "</string></dict></plist>\n";
        // An empty name would resolve to the MacOS folder itself, and "../../bin/sh" to a path
        // outside it, so for those only the Info.plist is written.
        if (executable.find('/') == std::string::npos && !executable.empty()) {
            fs::path program = bundle / "Contents" / "MacOS" / executable;
            // The script records its argument count, so a start without arguments writes "opened
            // 0".
            std::ofstream(program) << "#!/bin/sh\necho \"opened $#\" > \"" << (dir_ / "marker").string() << "\"\n";
            fs::permissions(program, fs::perms::owner_all);
        }
        return bundle;
    }

    // Polls every 10 ms for a non-empty first line. Existence alone is not enough, because the
    // shell creates the file before echo fills it.
    bool waitForMarker(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(dir_ / "marker");
            std::string line;
            if (std::getline(in, line) && !line.empty()) {
                markerLine_ = line;
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    test::TempDir temp_{"quorvi-relaunch"};
    // Has to stay below temp_: members are initialised in declaration order.
    const fs::path dir_ = temp_.path();
    std::string markerLine_;
};

TEST_F(ApplicationRelauncherTest, OpensTheBundleAfterThePauseEvenWithQuotesAndSpacesInItsPath) {
    // If a shell expanded this folder name, the command substitution in it would create a file
    // called pwned.
    auto bundle = makeBundle("My \"Apps\" $(touch pwned) 'x'", "QuorviMac");
    const auto start = std::chrono::steady_clock::now();
    auto pid = ApplicationRelauncher::scheduleOpen(bundle, 200ms);
    ASSERT_TRUE(pid.ok()) << pid.error();
    ASSERT_TRUE(waitForMarker(5s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_EQ(markerLine_, "opened 0"); // started with no arguments
    EXPECT_FALSE(fs::exists(dir_ / "pwned"));
    // The file would land in the working directory of whichever process ran the command, so the
    // test's own is checked as well.
    EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(ApplicationRelauncherTest, RefusesBundlesWithoutAUsableExecutable) {
    for (const std::string name : {"", "../../bin/sh", "Missing"}) {
        // The length of the name keeps the bundles apart: case-0, case-12 and case-7.
        auto bundle = makeBundle("case-" + std::to_string(name.size()), name == "Missing" ? "Missing" : name);
        // Built whole and then stripped of its program, so the plist holds a well-formed name with
        // no file behind it.
        if (name == "Missing") fs::remove(bundle / "Contents" / "MacOS" / "Missing");
        auto pid = ApplicationRelauncher::scheduleOpen(bundle, 0ms);
        EXPECT_FALSE(pid.ok()) << "executable name \"" << name << "\"";
    }
    EXPECT_FALSE(ApplicationRelauncher::scheduleOpen(dir_ / "nowhere", 0ms).ok());
}

} // namespace
} // namespace qv::sys
