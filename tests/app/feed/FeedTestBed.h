#pragma once

// A camera extension in this process, served over a real socket in a temporary folder, and
// the helpers the sink writer tests share.

#include "app/feed/CameraSinkWriter.h"
#include "platform/camera/CMIOExtensionDevice.h"
#include "platform/camera/CMIOExtensionDeviceSource.h"
#include "platform/camera/CMIOExtensionProperty.h"
#include "platform/camera/CMIOExtensionProvider.h"
#include "platform/camera/CMIOHardware.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/log/MemorySink.h"
#include "platform/media/PixelBufferPool.h"
#include "platform/sys/Result.h"
#include "platform/sys/Timing.h"
#include "tests/platform/camera/double/CameraTestSupport.h"
#include "tests/platform/camera/double/TestCameraExtension.h"
#include "tests/support/EnvScope.h"
#include "tests/support/ManualTimeSource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

namespace qv::feed::test {

using namespace std::chrono_literals;
using camera::test::TestCameraDevice;
using camera::test::TestCameraExtension;

inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A device without streams whose phone-list property is absent, or present and refusing
// writes until told otherwise.
class BareDevice : public camera::CMIOExtensionDeviceSource {
public:
    static inline const camera::CMIOExtensionProperty kPhoneList = "4cc_qvdl_glob_0000";

    static std::shared_ptr<BareDevice> create(std::string name, std::string uid, bool offersPhoneList) {
        auto d = std::make_shared<BareDevice>();
        d->offersPhoneList = offersPhoneList;
        d->device = camera::CMIOExtensionDevice::create(std::move(name), std::move(uid), std::nullopt, d);
        return d;
    }

    camera::CMIOExtensionPropertySet availableProperties() override {
        if (offersPhoneList) return {kPhoneList};
        return {};
    }
    sys::Result<camera::CMIOExtensionDeviceProperties, camera::CMIOExtensionError>
    devicePropertiesForProperties(const camera::CMIOExtensionPropertySet&) override {
        return camera::CMIOExtensionDeviceProperties{};
    }
    sys::Result<void, camera::CMIOExtensionError>
    setDeviceProperties(const camera::CMIOExtensionDeviceProperties& p) override {
        const auto* state = p.propertyState(kPhoneList);
        if (!state) return {};
        ++writesSeen;
        if (refuseWrites) return sys::Failure(camera::CMIOExtensionError{"Test", 5, "refused"});
        std::lock_guard lock(written_lock);
        written.push_back(state->as<std::string>().value_or("<not text>"));
        return {};
    }
    std::vector<std::string> writtenLists() {
        std::lock_guard lock(written_lock);
        return written;
    }

    bool offersPhoneList = false;
    std::atomic<bool> refuseWrites{false};
    std::atomic<int> writesSeen{0};
    std::shared_ptr<camera::CMIOExtensionDevice> device;

private:
    std::mutex written_lock;
    std::vector<std::string> written;
};

class FeedTestBed : public ::testing::Test {
protected:
    static constexpr const char* kPhoneUID = "7A1E2C3D-0000-8000-8000-00000000BEEF";

    void SetUp() override {
        dispatch::MainQueue::shared().becomeMainThread();
        extension = TestCameraExtension::create();
        auto started = camera::CMIOExtensionProvider::startService(extension->provider(), folder.socket());
        ASSERT_TRUE(started) << started.error().description;
        hardware = camera::CMIOHardware::create(folder.socket());
    }

    void TearDown() override {
        for (auto& w : writers)
            w->queue()->sync([w] { w->stop(); });
        writers.clear();
        camera::CMIOExtensionProvider::stopService(extension->provider());
        dispatch::MainQueue::shared().pump();
    }

    // A writer whose state notifications are collected in `states` (main thread); `time` is its
    // clock (manualTime for a test that moves it), the system's when null.
    std::shared_ptr<CameraSinkWriter> makeWriter(std::optional<std::string> uid, std::string label,
                                                 std::shared_ptr<dispatch::TimeSource> time = nullptr) {
        auto w = CameraSinkWriter::create(std::move(uid), std::move(label), hardware, std::move(time));
        w->onStateChange = [this](const CameraSinkWriter::State& s) { states.push_back(s); };
        writers.push_back(w);
        return w;
    }

    // The phone's camera as the extension publishes it: named "Quorvi" so its sink stream is
    // "Quorvi Sink".
    std::shared_ptr<TestCameraDevice> addPhoneCamera(std::chrono::milliseconds consumeDelay = 0ms) {
        return extension->addDevice({"Quorvi", kPhoneUID, std::nullopt, consumeDelay});
    }

    bool waitForState(const std::shared_ptr<CameraSinkWriter>& w, const CameraSinkWriter::State& s,
                      std::chrono::milliseconds timeout = 5s) {
        return dispatch::MainQueue::shared().pumpUntil([&] { return w->state() == s; }, timeout);
    }

    // Runs the main queue so that posted notifications arrive.
    void settleNotifications(const std::shared_ptr<CameraSinkWriter>& w) {
        w->queue()->sync([] {});
        dispatch::MainQueue::shared().pump();
    }

    // A '420v' picture in shared memory from `pool`, every luma byte `luma`.
    static std::shared_ptr<media::PixelBuffer> frame(media::PixelBufferPool& pool, uint8_t luma) {
        auto buffer = (pool.createPixelBuffer()).value();
        std::memset(buffer->baseAddressOfPlane(0), luma,
                    buffer->bytesPerRowOfPlane(0) * size_t(buffer->heightOfPlane(0)));
        std::memset(buffer->baseAddressOfPlane(1), 128,
                    buffer->bytesPerRowOfPlane(1) * size_t(buffer->heightOfPlane(1)));
        return buffer;
    }

    // Pushes and waits until the writer has dealt with the frame (sent, dropped or lost).
    static void pushAndSettle(CameraSinkWriter& w, std::shared_ptr<media::PixelBuffer> f, uint32_t ms) {
        w.push(std::move(f), ms);
        w.queue()->sync([] {});
    }

    qv::test::TimeScaleScope timeScale_{0.05}; // retries every 100 ms, holds of 150 ms
    camera::test::TempFolder folder;
    std::shared_ptr<TestCameraExtension> extension;
    std::shared_ptr<camera::CMIOHardware> hardware;
    log::MemorySink logs;
    std::vector<CameraSinkWriter::State> states;
    std::vector<std::shared_ptr<CameraSinkWriter>> writers;
    // A clock that only the test moves: retry ticks and hold repeats come when it says so.
    std::shared_ptr<qv::test::ManualTimeSource> manualTime = std::make_shared<qv::test::ManualTimeSource>();
};

} // namespace qv::feed::test
