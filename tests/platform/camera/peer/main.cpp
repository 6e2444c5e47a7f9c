// The other process of the camera service tests.
//
//   camera_test_peer provider --socket PATH [--allow-sink ID] [--trust EXE=ID]...
//       runs the test extension with one device "Test Camera" (UID TEST-CAMERA-0001), prints
//       its events and "ready"; reads commands on stdin: "add NAME UID", "remove NAME",
//       "send COUNT INTERVAL_MS" (pictures on every source stream), "quit".
//   camera_test_peer reader --socket PATH --uid UID [--frames N] [--delay-ms D] [--timeout-ms T]
//       reads the device's source stream, holding each picture D ms; prints "started",
//       then "received COUNT" at the end.
//   camera_test_peer feeder --socket PATH --uid UID [--frames N]
//       feeds N pictures (luma = picture number) into the device's sink; prints
//       "start status S", "capacity C", "fed N", then "all released" once the extension gave
//       every buffer back to the pool.
//   camera_test_peer idle --socket PATH --connections N
//       opens N connections and greets on each; prints "held K" (those that were greeted),
//       then keeps them, idle, until a line or the end of stdin.

#include "platform/camera/CMIOHardware.h"
#include "platform/media/HostClock.h"
#include "platform/media/PixelBufferPool.h"
#include "tests/platform/camera/double/CameraTestSupport.h"
#include "tests/platform/camera/double/RawCameraClient.h"
#include "tests/platform/camera/double/TestCameraExtension.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

using namespace qv;
using namespace qv::camera;
using namespace qv::camera::test;
using namespace std::chrono_literals;

namespace {

// The device the provider starts with.
constexpr const char* kTestCameraUID = "TEST-CAMERA-0001";

int runProvider(const PeerArgs& args) {
    auto extension = TestCameraExtension::create(true);
    std::optional<std::string> allowed;
    if (args.has("--allow-sink")) allowed = args.get("--allow-sink");
    extension->addDevice({"Test Camera", kTestCameraUID, allowed});
    std::vector<std::pair<std::string, std::string>> trusted; // executable, signing identifier
    if (auto it = args.repeated.find("--trust"); it != args.repeated.end())
        for (const auto& value : it->second) {
            auto eq = value.find('=');
            trusted.emplace_back(value.substr(0, eq), value.substr(eq + 1));
        }
    extension->provider()->setClientIdentityResolver([trusted](const ClientProcess& p) -> std::optional<std::string> {
        for (const auto& [exe, id] : trusted)
            if (p.executable == exe) return id;
        return std::nullopt;
    });
    if (auto started = CMIOExtensionProvider::startService(extension->provider(), args.get("--socket"));
        !started) {
        say("start failed: " + started.error().description);
        return 2;
    }
    say("ready");
    auto pool = media::PixelBufferPool::create({320, 240, media::kPixelFormat420v, true}).value();
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        if (command == "quit") break;
        if (command == "add") {
            std::string name, uid;
            in >> name >> uid;
            extension->addDevice({name, uid, allowed});
            say("added " + name);
        } else if (command == "remove") {
            std::string name;
            in >> name;
            extension->removeDevice(name);
            say("removed " + name);
        } else if (command == "send") {
            int count = 0, interval = 0;
            in >> count >> interval;
            auto device = extension->device("Test Camera");
            for (int i = 0; i < count && device; ++i) {
                if (auto frame = makeSample(*pool, uint8_t(i)))
                    device->sourceStream()->stream()->sendSampleBuffer(frame, CMIOExtensionStreamDiscontinuityFlagNone,
                                                                       media::HostClock::nowNanos());
                std::this_thread::sleep_for(std::chrono::milliseconds(interval));
            }
            say("sent " + std::to_string(count));
        }
    }
    CMIOExtensionProvider::stopService(extension->provider());
    return 0;
}

int runReader(const PeerArgs& args) {
    auto source = StartedStream::start(args, kCMIOStreamDirectionSource);
    if (!source.started) return source.exitCode;
    const int wanted = int(args.number("--frames", 1000000));
    const auto delay = std::chrono::milliseconds(int(args.number("--delay-ms", 0)));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(int(args.number("--timeout-ms", 5000)));
    int received = 0;
    while (received < wanted && std::chrono::steady_clock::now() < deadline) {
        auto sample = source.queue->dequeue();
        if (!sample) {
            source.arrivals.wait(10ms);
            continue;
        }
        ++received;
        if (delay.count() > 0) std::this_thread::sleep_for(delay); // holding the picture meanwhile
    }
    source.stop();
    say("received " + std::to_string(received));
    return 0;
}

int runFeeder(const PeerArgs& args) {
    auto sink = StartedStream::start(args, kCMIOStreamDirectionSink);
    if (!sink.started) return sink.exitCode;
    say("capacity " + std::to_string(sink.queue->capacity()));
    auto pool = media::PixelBufferPool::create({1280, 720, media::kPixelFormat420v, true}).value();
    const int frames = int(args.number("--frames", 10));
    for (int i = 0; i < frames; ++i) {
        while (sink.queue->count() >= sink.queue->capacity())
            std::this_thread::sleep_for(1ms);
        auto frame = makeSample(*pool, uint8_t(i + 1));
        if (const CMIOStatus s = sink.queue->enqueue(frame); s != kCMIOHardwareNoError) {
            say("enqueue status " + std::to_string(s));
            return 6;
        }
    }
    say("fed " + std::to_string(frames));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while ((sink.queue->count() > 0 || pool->buffersInUse() > 0) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    if (sink.queue->count() == 0 && pool->buffersInUse() == 0) say("all released");
    else say("not released " + std::to_string(pool->buffersInUse()));
    sink.stop();
    return 0;
}

int runIdle(const PeerArgs& args) {
    std::vector<RawCameraClient> held;
    const int wanted = int(args.number("--connections", 16));
    for (int i = 0; i < wanted; ++i)
        if (auto client = RawCameraClient::connect(args.get("--socket")))
            if (client->greet()) held.push_back(std::move(*client));
    say("held " + std::to_string(held.size()));
    std::string line;
    std::getline(std::cin, line);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const PeerArgs args = PeerArgs::parse(argc, argv, {"--trust"});
    if (args.mode == "provider") return runProvider(args);
    if (args.mode == "reader") return runReader(args);
    if (args.mode == "feeder") return runFeeder(args);
    if (args.mode == "idle") return runIdle(args);
    std::fprintf(stderr, "usage: camera_test_peer provider|reader|feeder --socket PATH ...\n");
    return 64;
}
