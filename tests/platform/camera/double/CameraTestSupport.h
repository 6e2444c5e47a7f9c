#pragma once

#include "platform/camera/CMIOHardware.h"
#include "platform/media/FormatDescription.h"
#include "platform/media/HostClock.h"
#include "platform/media/PixelBufferPool.h"
#include "platform/media/SampleBuffer.h"
#include "tests/support/TempDir.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <unistd.h>

namespace qv::camera::test {

// A private temporary folder for one test's socket, removed afterwards.
class TempFolder : public qv::test::TempDir {
public:
    TempFolder() : TempDir("qvcam") {}
    std::filesystem::path socket() const { return path() / "camera.sock"; }
};

inline std::shared_ptr<media::PixelBufferPool> makePool(int width, int height) {
    return media::PixelBufferPool::create({width, height, media::kPixelFormat420v, true}).value();
}

// A '420v' picture from the pool with every luma byte `luma`, stamped with the host clock.
inline media::SampleBuffer::Ptr makeSample(media::PixelBufferPool& pool, uint8_t luma,
                                           media::CMTime duration = media::CMTime::make(1, 30)) {
    auto made = pool.createPixelBuffer();
    if (!made.ok()) return nullptr;
    auto buffer = made.value();
    std::memset(buffer->baseAddressOfPlane(0), luma, buffer->bytesPerRowOfPlane(0) * size_t(buffer->heightOfPlane(0)));
    std::memset(buffer->baseAddressOfPlane(1), 128, buffer->bytesPerRowOfPlane(1) * size_t(buffer->heightOfPlane(1)));
    buffer->setAttachment(media::attachment::yCbCrMatrix, std::string(media::attachment::itu_R_709_2));
    auto description = media::FormatDescription::createForImageBuffer(*buffer).value();
    auto sample = media::SampleBuffer::createReadyWithImageBuffer(
        buffer, description, {duration, media::HostClock::now(), media::CMTime::invalid()});
    return sample.value();
}

// The command line of a peer program: its mode, then "--key value" pairs. A key in
// `repeatable` may come several times and collects every value in order; any other keeps the
// last.
struct PeerArgs {
    std::string mode;
    std::map<std::string, std::string> values;
    std::map<std::string, std::vector<std::string>> repeated;

    static PeerArgs parse(int argc, char** argv, const std::set<std::string>& repeatable = {}) {
        PeerArgs a;
        if (argc > 1) a.mode = argv[1];
        for (int i = 2; i + 1 < argc; i += 2) {
            if (repeatable.count(argv[i])) a.repeated[argv[i]].push_back(argv[i + 1]);
            else a.values[argv[i]] = argv[i + 1];
        }
        return a;
    }
    bool has(const std::string& key) const { return values.count(key) > 0; }
    std::string get(const std::string& key, const std::string& fallback = "") const {
        auto it = values.find(key);
        return it == values.end() ? fallback : it->second;
    }
    double number(const std::string& key, double fallback) const {
        auto it = values.find(key);
        return it == values.end() ? fallback : std::stod(it->second);
    }
};

// A peer's report: one line on standard output, flushed at once (the test reads it live).
inline void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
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

// A device's stream opened and started the way an application does it (found by UID, its
// buffer queue copied, the stream started): the set-up of the peer programs that feed a sink
// or read a source. Says what a peer reports: for a sink "start status S" whatever S is; for a
// source "started", or "start status S" when it did not start.
struct StartedStream {
    std::shared_ptr<CMIOHardware> hardware;
    FoundStream found;
    std::shared_ptr<StreamBufferQueue> queue;
    Arrivals arrivals; // of a source's pictures
    // 0 once started; else the peer's exit code: 3 no such stream, 5 no buffer queue (sinks),
    // 4 refused (sources), 0 for a refused sink (its status said).
    int exitCode = 0;
    bool started = false;

    // The stream of the device --uid at the service --socket.
    static StartedStream start(const PeerArgs& args, uint32_t direction) {
        StartedStream s;
        const bool sink = direction == kCMIOStreamDirectionSink;
        s.hardware = CMIOHardware::create(std::filesystem::path(args.get("--socket")));
        auto found = findStream(*s.hardware, args.get("--uid"), direction);
        if (!found) {
            say(sink ? "no sink stream" : "no source stream");
            s.exitCode = 3;
            return s;
        }
        s.found = *found;
        const CMIOStatus copied =
            s.hardware->streamCopyBufferQueue(found->stream, sink ? nullptr : s.arrivals.callback(), &s.queue);
        if (sink && copied != kCMIOHardwareNoError) {
            s.exitCode = 5;
            return s;
        }
        const CMIOStatus status = s.hardware->deviceStartStream(found->device, found->stream);
        if (sink || status != kCMIOHardwareNoError) say("start status " + std::to_string(status));
        if (status != kCMIOHardwareNoError) {
            s.exitCode = sink ? 0 : 4;
            return s;
        }
        if (!sink) say("started");
        s.started = true;
        return s;
    }

    void stop() const { hardware->deviceStopStream(found.device, found.stream); }
};

// The running test program's own executable.
inline std::filesystem::path ownExecutable() { return std::filesystem::read_symlink("/proc/self/exe"); }

} // namespace qv::camera::test
