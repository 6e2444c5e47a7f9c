#pragma once

#include "platform/camera/CMIOHardware.h"
#include "platform/media/FormatDescription.h"
#include "platform/media/HostClock.h"
#include "platform/media/PixelBufferPool.h"
#include "platform/media/SampleBuffer.h"
#include "tests/support/TempDir.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unistd.h>

namespace qv::camera::test {

// A private temporary folder for one test's socket, removed afterwards.
class TempFolder : public qv::test::TempDir {
public:
    TempFolder() : TempDir("qvcam") {}
    std::filesystem::path socket() const { return path() / "camera.sock"; }
};

inline std::shared_ptr<media::PixelBufferPool> makePool(int width, int height) {
    return std::get<std::shared_ptr<media::PixelBufferPool>>(
        media::PixelBufferPool::create({width, height, media::kPixelFormat420v, true}));
}

// A '420v' picture from the pool with every luma byte `luma`, stamped with the host clock.
inline media::SampleBuffer::Ptr makeSample(media::PixelBufferPool& pool, uint8_t luma,
                                           media::CMTime duration = media::CMTime::make(1, 30)) {
    auto made = pool.createPixelBuffer();
    if (!std::holds_alternative<std::shared_ptr<media::PixelBuffer>>(made)) return nullptr;
    auto buffer = std::get<std::shared_ptr<media::PixelBuffer>>(made);
    std::memset(buffer->baseAddressOfPlane(0), luma, buffer->bytesPerRowOfPlane(0) * size_t(buffer->heightOfPlane(0)));
    std::memset(buffer->baseAddressOfPlane(1), 128, buffer->bytesPerRowOfPlane(1) * size_t(buffer->heightOfPlane(1)));
    buffer->setAttachment(media::attachment::yCbCrMatrix, std::string(media::attachment::itu_R_709_2));
    auto description = std::get<media::FormatDescription::Ptr>(media::FormatDescription::createForImageBuffer(*buffer));
    auto sample = media::SampleBuffer::createReadyWithImageBuffer(
        buffer, description, {duration, media::HostClock::now(), media::CMTime::invalid()});
    return std::get<media::SampleBuffer::Ptr>(sample);
}

// A device of that UID and its first stream of that direction, as an application finds them.
struct FoundStream {
    CMIODeviceID device = 0;
    CMIOStreamID stream = 0;
};
inline std::optional<FoundStream> findStream(CMIOHardware& hardware, const std::string& uid, uint32_t direction) {
    for (auto device : hardware.objectList(kCMIOObjectSystemObject, kCMIOHardwarePropertyDevices)) {
        if (hardware.text(device, kCMIODevicePropertyDeviceUID) != uid) continue;
        for (auto stream : hardware.objectList(device, kCMIODevicePropertyStreams)) {
            CMIOPropertyValue value;
            hardware.getPropertyData(stream, {kCMIOStreamPropertyDirection, kCMIOObjectPropertyScopeGlobal, 0}, &value);
            if (auto* d = std::get_if<uint32_t>(&value); d && *d == direction) return FoundStream{device, stream};
        }
    }
    return std::nullopt;
}

// Wakes a reader when pictures arrive in a source queue. The hardware may still call the
// callback after the reader returned, so the callback shares the signal instead of borrowing
// the reader's locals.
class Arrivals {
public:
    std::function<void()> callback() const {
        return [state = state_] { state->arrived.notify_all(); };
    }
    void wait(std::chrono::milliseconds timeout) const {
        std::unique_lock l(state_->lock);
        state_->arrived.wait_for(l, timeout);
    }

private:
    struct State {
        std::mutex lock;
        std::condition_variable arrived;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The running test program's own executable.
inline std::filesystem::path ownExecutable() { return std::filesystem::read_symlink("/proc/self/exe"); }

} // namespace qv::camera::test
