#pragma once

// A simulated usbmuxd on a temporary socket with one attached phone whose application is
// the simulator's, a tunnel client for that phone with a recording delegate, and the helpers
// the tunnel tests share.

#include "app/link/USBMuxClient.h"
#include "platform/dispatch/GlobalQueue.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/dispatch/ThreadName.h"
#include "platform/log/LogSinks.h"
#include "platform/log/MemorySink.h"
#include "platform/sys/Timing.h"
#include "tests/support/EnvScope.h"
#include "tests/support/ManualTimeSource.h"
#include "tests/support/TempDir.h"
#include "tools/quorvi-sim/SimPhoneApp.h"
#include "tools/quorvi-sim/SimUsbmuxd.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::link::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Records what the client reports, from whichever thread reports it.
class RecordingDelegate : public USBMuxClientDelegate {
public:
    struct Unit {
        std::string kind; // "config" or "nalu"
        size_t size = 0;
        uint32_t timestampMs = 0;
        bool isHEVC = false;
    };

    void muxClientDidConnect(USBMuxClient&) override {
        EXPECT_TRUE(dispatch::MainQueue::shared().isCurrent());
        ++connects;
    }
    void muxClientDidDisconnect(USBMuxClient&) override {
        EXPECT_TRUE(dispatch::MainQueue::shared().isCurrent());
        ++disconnects;
    }
    void muxClientDidReceiveParameterSets(USBMuxClient& client, std::vector<uint8_t> payload,
                                          bool isHEVC) override {
        EXPECT_TRUE(client.queue()->isCurrent());
        std::lock_guard<std::mutex> lock(lock_);
        units_.push_back({"config", payload.size(), 0, isHEVC});
    }
    void muxClientDidReceiveNALUnit(USBMuxClient& client, std::vector<uint8_t> payload, uint32_t timestampMs,
                                    bool isHEVC) override {
        EXPECT_TRUE(client.queue()->isCurrent());
        {
            std::lock_guard<std::mutex> lock(lock_);
            units_.push_back({"nalu", payload.size(), timestampMs, isHEVC});
        }
        if (onNALUnit) onNALUnit(client);
    }
    void muxClientDidReceiveStatus(USBMuxClient&, std::vector<uint8_t> payload) override {
        EXPECT_TRUE(dispatch::MainQueue::shared().isCurrent());
        std::lock_guard<std::mutex> lock(lock_);
        statuses_.emplace_back(payload.begin(), payload.end());
    }

    std::vector<Unit> units() const {
        std::lock_guard<std::mutex> lock(lock_);
        return units_;
    }
    size_t nalUnits() const {
        std::lock_guard<std::mutex> lock(lock_);
        size_t n = 0;
        for (auto& u : units_)
            n += u.kind == "nalu";
        return n;
    }
    std::vector<std::string> statuses() const {
        std::lock_guard<std::mutex> lock(lock_);
        return statuses_;
    }

    std::atomic<int> connects{0};
    std::atomic<int> disconnects{0};
    std::function<void(USBMuxClient&)> onNALUnit; // on the client's queue

private:
    mutable std::mutex lock_;
    std::vector<Unit> units_;
    std::vector<std::string> statuses_;
};

inline int openDescriptorCount() {
    int n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// Threads running a tunnel client's queues.
inline int clientQueueThreads(uint32_t deviceID) {
    const std::string own = dispatch::ThreadName::shortened("com.lantrel.usbmux." + std::to_string(deviceID));
    const std::string write = dispatch::ThreadName::shortened("com.lantrel.usbmux.write");
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(e.path() / "comm");
        std::string name;
        std::getline(comm, name);
        n += name == own || name == write;
    }
    return n;
}

inline std::string openDescriptors() {
    std::string out;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        out +=
            e.path().filename().string() + "=" + std::filesystem::read_symlink(e.path(), ec).string() + " ";
    }
    return out;
}

class USBMuxClientTestBed : public ::testing::Test {
protected:
    static constexpr double kTimeScale = 0.1;

    void SetUp() override {
        dispatch::MainQueue::shared().becomeMainThread();
        ASSERT_TRUE(temp_.ok());
        auto started = daemon.start((temp_ / "usbmuxd.sock").string());
        ASSERT_TRUE(started) << started.error();
        address_.emplace(daemon.socketAddress());
        phone = daemon.attach("Test iPhone");
    }

    void TearDown() override {
        if (client) {
            client->stop();
            client->queue()->sync([] {});
            client.reset();
        }
        daemon.stop();
        if (app) app->stop();
        app.reset();
    }

    static sim::SimPhoneApp::Options smallVideo() {
        sim::SimPhoneApp::Options o;
        o.camera.resolutions = {"160x96"};
        o.camera.resolution = "160x96";
        o.camera.frameRate = "30";
        return o;
    }

    // Serves the phone's port 2347 with the simulated application; every Connect to it is
    // timed in connectTimes().
    void startApp(sim::SimPhoneApp::Options options) {
        app = std::make_shared<sim::SimPhoneApp>(options);
        std::weak_ptr<sim::SimPhoneApp> weak = app;
        sim::SimUsbmuxd::PortService service;
        service.serve = [weak](net::Socket socket, const sim::SimUsbmuxd::Phone&) {
            if (auto a = weak.lock()) a->serve(std::move(socket));
        };
        service.accepting = [this, weak](const sim::SimUsbmuxd::Phone&) {
            {
                std::lock_guard<std::mutex> lock(connectLock_);
                connectTimes_.push_back(Clock::now());
            }
            if (beforeAnswer) beforeAnswer();
            auto a = weak.lock();
            return a && a->isListening();
        };
        daemon.registerPortService(USBMuxClient::kPhonePort, service);
    }

    // `time`: the client's clock (manualTime for a test that moves it); the system's when null.
    std::shared_ptr<USBMuxClient> makeClient(std::shared_ptr<dispatch::TimeSource> time = nullptr) {
        client = USBMuxClient::create(phone.deviceID, std::move(time));
        delegate = std::make_shared<RecordingDelegate>();
        client->setDelegate(delegate);
        return client;
    }

    std::vector<Clock::time_point> connectTimes() const {
        std::lock_guard<std::mutex> lock(connectLock_);
        return connectTimes_;
    }
    size_t connectAttempts() const { return connectTimes().size(); }

    // Runs main-queue tasks until the predicate holds.
    static bool pumpUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout = 5s) {
        return dispatch::MainQueue::shared().pumpUntil(predicate, timeout);
    }
    // Runs main-queue tasks for a while (used only to show that something does NOT happen).
    static void pumpFor(std::chrono::milliseconds duration) {
        dispatch::MainQueue::shared().pumpUntil([] { return false; }, duration);
    }

    // Waits until the tunnel is up and video flows.
    void waitForVideo(size_t units = 3) {
        ASSERT_TRUE(pumpUntil([&] { return delegate->connects >= 1 && delegate->nalUnits() >= units; }));
    }

    // The application's own lines, without the simulator's.
    std::vector<std::string> appLines() const {
        std::vector<std::string> out;
        for (auto& r : logs.records())
            if (r.subsystem == "com.lantrel.QuorviMac") out.push_back(r.line);
        return out;
    }

    static std::chrono::nanoseconds scaled(std::chrono::nanoseconds d) { return sys::Timing::scaled(d); }

    log::MemorySink logs;
    sim::SimUsbmuxd daemon;
    sim::SimUsbmuxd::Phone phone;
    std::shared_ptr<sim::SimPhoneApp> app;
    std::shared_ptr<USBMuxClient> client;
    std::shared_ptr<RecordingDelegate> delegate;
    std::function<void()> beforeAnswer; // runs on the daemon's thread before a Connect is answered
    // A clock for the client that only the test moves: its retry pauses and write deadlines
    // pass when the test says so.
    std::shared_ptr<qv::test::ManualTimeSource> manualTime = std::make_shared<qv::test::ManualTimeSource>();

private:
    qv::test::TimeScaleScope timeScale_{kTimeScale};
    qv::test::TempDir temp_{"quorvi-tunnel"};
    std::optional<qv::test::MuxAddressScope> address_;
    mutable std::mutex connectLock_;
    std::vector<Clock::time_point> connectTimes_;
};

} // namespace qv::link::test
