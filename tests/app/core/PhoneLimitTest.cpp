// How many phones the application serves: a daemon that reports thousands of devices, or a
// system that refuses threads, costs log lines and dropped phones, never the process.

#include "app/core/AppDelegate.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/log/MemorySink.h"
#include "tests/support/EnvScope.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace qv::core {
namespace {

namespace fs = std::filesystem;

class Host : public ApplicationHost {
public:
    std::string bundleIdentifier() const override { return {}; }
    std::string bundlePath() const override { return "/nonexistent/Quorvi.app"; }
    int processIdentifier() const override { return ::getpid(); }
    void terminate() override {}
};

class PhoneLimitTest : public ::testing::Test {
protected:
    void SetUp() override {
        dispatch::MainQueue::shared().becomeMainThread();
        ASSERT_TRUE(temp_.ok());
        app_ = AppDelegate::create(host_);
    }
    void TearDown() override {
        for (auto& [id, session] : app_->sessions()) session->stop();
        app_.reset();
    }
    static link::USBMuxDevice phone(uint32_t id) { return {id, "SERIAL" + std::to_string(100000 + id)}; }

    qv::test::TempDir temp_{"quorvi-limit"};
    // No daemon and no camera service: sessions wait for theirs.
    qv::test::MuxAddressScope mux_{"UNIX:" + (temp_ / "no-usbmuxd.sock").string()};
    qv::test::EnvScope camera_{"QUORVI_CAMERA_SOCKET", (temp_ / "camera.sock").string()};
    Host host_;
    std::shared_ptr<AppDelegate> app_;
    log::MemorySink logs_;
};

TEST_F(PhoneLimitTest, PhonesBeyondTheLimitAreNamedOnceAndServedWhenASlotIsFree) {
    const uint32_t reported = AppDelegate::kMaxPhones + 4;
    for (uint32_t id = 1; id <= reported; ++id) app_->listenerDidAttach(phone(id));
    for (uint32_t id = 1; id <= reported; ++id) app_->listenerDidAttach(phone(id)); // reported again
    EXPECT_EQ(app_->sessions().size(), AppDelegate::kMaxPhones);
    for (uint32_t id = AppDelegate::kMaxPhones + 1; id <= reported; ++id)
        EXPECT_EQ(logs_.count("QuorviMac: iPhone attached (DeviceID " + std::to_string(id) +
                              ") \u2014 not served: already 16 phones"),
                  1);

    // A phone that leaves makes room for one attached later; the unserved one is served when
    // the daemon reports it again after its own detach.
    app_->listenerDidDetach(1);
    app_->listenerDidDetach(reported);
    app_->listenerDidAttach(phone(reported));
    EXPECT_EQ(app_->sessions().count(reported), 1u);
    EXPECT_EQ(app_->sessions().size(), AppDelegate::kMaxPhones);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A system that refuses threads (here: no address space left for a thread's stack) costs the
// phone, with a line, and the process runs on.
TEST_F(PhoneLimitTest, APhoneWhoseThreadsAreRefusedIsDroppedWithALine) {
    EXPECT_EXIT(
        {
            // Stacks of threads that ended are kept for reuse: take them all first.
            for (int i = 0; i < 32; ++i) std::thread([] { ::pause(); }).detach();
            rlimit tight{};
            getrlimit(RLIMIT_AS, &tight);
            // What the process maps now, and 1 MiB: less than any thread's stack.
            long pages = 0;
            if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
                if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
                std::fclose(statm);
            }
            tight.rlim_cur = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + (1u << 20);
            setrlimit(RLIMIT_AS, &tight);
            app_->listenerDidAttach(phone(7));
            const bool dropped =
                logs_.countContaining("QuorviMac: iPhone attached (DeviceID 7) \u2014 dropped: ") == 1;
            std::_Exit(dropped && app_->sessions().empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
#endif

} // namespace
} // namespace qv::core
