// CPU the extension adds per 1080p30 picture for one PipeWire reader of a camera's node: the
// hand-over to the node and the copy into the reader's shared-memory buffer on the PipeWire
// thread, with PipeWire's own work around it. Measured as this process's CPU time (all its
// threads) while pictures are pushed at 30 a second to a node that gst-launch-1.0 reads
// through a private PipeWire daemon and WirePlumber; compared with one memcpy of the picture.
//
// Reported per picture: the CPU time the reader adds ("Time", manual timing: the same push
// loop with the node unread is subtracted) and its ratio to one memcpy ("x_memcpy"); target ≤ 2.
// With argument 1 the node is a BT.601 one, as the cameras' nodes are: it re-encodes each
// picture from BT.709 as it copies it, and the figure includes that.
// Beside it, the same memcpy made once every 1/30 s into four buffers in turn
// ("memcpy_30fps_us", "x_memcpy_30fps"): what the one copy a node makes costs in place, with
// the caches gone cold between pictures (two to three times the back-to-back figure here).
// Also the page faults and context switches of the process the reader adds per picture
// (getrusage). The figure and both references are printed as a few lines of text as well.
//
// A second case measures the same in the whole pipeline (phone simulator, application,
// extension): the extension process's CPU per picture with GStreamer reading the phone's node,
// less the same with the camera unread, so that the camera's own work for the reader (the
// consume chain, any conversion, the fan-out) counts as well as the node's.
//
//   ninja -C build SystemCameraBench && build/bin/SystemCameraBench [--benchmark_filter=Pipeline]

#include "bench/PipelineBed.h"
#include "platform/media/FourCC.h"
#include "platform/media/YCbCrMatrixConversion.h"
#include "platform/pipewire/PipeWireConnection.h"
#include "tests/support/Eventually.h"
#include "tests/support/PipeWireDaemon.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <sys/resource.h>
#include <thread>

using namespace qv;
using namespace std::chrono_literals;

namespace {

constexpr int kWidth = 1920, kHeight = 1080;
constexpr size_t kFrameBytes = size_t(kWidth) * kHeight * 3 / 2;
constexpr int kFrames = 150; // five seconds at 30 a second

// CPU time of all the process's threads.
double processCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Page faults and context switches of the whole process so far.
struct Events {
    double faults = 0, switches = 0;
};
Events processEvents() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return {double(u.ru_minflt + u.ru_majflt), double(u.ru_nvcsw + u.ru_nivcsw)};
}

// CPU time of one memcpy of the picture into one of four destinations in turn (a reader's
// buffers rotate the same way), as the same clock measures it.
double memcpySeconds() {
    std::vector<uint8_t> from(kFrameBytes, 77);
    std::vector<std::vector<uint8_t>> to(4, std::vector<uint8_t>(kFrameBytes, 1));
    const int rounds = 200;
    const double start = processCpuSeconds();
    for (int i = 0; i < rounds; ++i) {
        from[size_t(i)] = uint8_t(i);
        std::memcpy(to[size_t(i) % 4].data(), from.data(), kFrameBytes);
        benchmark::DoNotOptimize(to[size_t(i) % 4].data());
        benchmark::ClobberMemory();
    }
    return (processCpuSeconds() - start) / rounds;
}

// The same copy as a node makes it, once every 1/30 s into one of four destinations in turn
// (its buffers): caches have moved on between two pictures, so this is what one copy costs in
// place, the least any copying node can spend per picture.
double memcpyAt30fpsSeconds(const media::PixelBuffer& picture) {
    std::vector<std::vector<uint8_t>> to(4, std::vector<uint8_t>(kFrameBytes, 1));
    const int rounds = 45;
    double spent = 0;
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        timespec a{}, b{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
        std::memcpy(to[size_t(i) % 4].data(), picture.baseAddress(), kFrameBytes);
        benchmark::DoNotOptimize(to[size_t(i) % 4].data());
        benchmark::ClobberMemory();
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
        spent += double(b.tv_sec - a.tv_sec) + double(b.tv_nsec - a.tv_nsec) / 1e9;
        next += std::chrono::microseconds(33333);
        std::this_thread::sleep_until(next);
    }
    return spent / rounds;
}

void BM_Memcpy1080pNV12(benchmark::State& state) {
    std::vector<uint8_t> from(kFrameBytes, 77), to(kFrameBytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), kFrameBytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFrameBytes));
}
BENCHMARK(BM_Memcpy1080pNV12);

// The BT.709 → BT.601 re-encoding of one 1080p NV12 picture into another, back to back: what
// a BT.601 node's copy costs against the plain memcpy above.
void BM_ReEncode1080pNV12ToBT601(benchmark::State& state) {
    std::vector<uint8_t> from(kFrameBytes, 77), to(kFrameBytes);
    for (size_t i = 0; i < from.size(); ++i)
        from[i] = uint8_t(i * 7);
    uint8_t* chroma = to.data() + size_t(kWidth) * kHeight;
    for (auto _ : state) {
        media::YCbCrMatrixConversion::convertNV12(from.data(), kWidth, from.data() + size_t(kWidth) * kHeight, kWidth,
                                                  kWidth, kHeight, {to.data(), kWidth, chroma, chroma + 1, kWidth, 2});
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFrameBytes));
}
BENCHMARK(BM_ReEncode1080pNV12ToBT601);

// Runs `body` beside a private PipeWire daemon and WirePlumber in a temporary folder, removed
// afterwards; skips the benchmark when they cannot be had.
void withPipeWireDaemon(benchmark::State& state, const std::function<void(test::PipeWireDaemon&)>& body) {
    if (!test::PipeWireDaemon::available()) {
        state.SkipWithError("PipeWire, WirePlumber or GStreamer is not installed");
        return;
    }
    char pattern[] = "/tmp/quorvi-bench-pw-XXXXXX";
    if (!::mkdtemp(pattern)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::filesystem::path folder = pattern;
    {
        test::PipeWireDaemon daemon(folder);
        if (daemon.start()) body(daemon);
        else state.SkipWithError("the PipeWire daemon did not start");
    }
    std::filesystem::remove_all(folder);
}

void BM_PipeWireReader1080p30(benchmark::State& state) {
    withPipeWireDaemon(state, [&](test::PipeWireDaemon& daemon) {
        for (const auto& [key, value] : daemon.environment())
            ::setenv(key.c_str(), value.c_str(), 1);
        auto picture = media::PixelBuffer::create(kWidth, kHeight, media::FourCC::make("420v")).value();
        std::memset(picture->baseAddress(), 90, picture->dataSize());

        pipewire::PipeWireConnection connection("quorvi bench");
        auto node = std::make_shared<pipewire::PipeWireVideoSource>(
            pipewire::VideoSourceDescription{"quorvi.bench", "Quorvi Bench", {{kWidth, kHeight, 30}},
                                             state.range(0) ? pipewire::VideoSourceMatrix::bt601
                                                            : pipewire::VideoSourceMatrix::bt709},
            nullptr);
        connection.addVideoSource(node);
        // The same loop (push at 30 a second, sleep) without and then with a reader: what the
        // reader adds is the difference, free of the loop's own cost.
        struct Round {
            double cpu = 0;
            Events events;
        };
        auto loop = [&](int frames) {
            auto next = std::chrono::steady_clock::now();
            const double before = processCpuSeconds();
            const Events eventsBefore = processEvents();
            for (int i = 0; i < frames; ++i) {
                node->pushFrame(picture, 0);
                next += std::chrono::microseconds(33333);
                std::this_thread::sleep_until(next);
            }
            const Events eventsAfter = processEvents();
            return Round{(processCpuSeconds() - before) / frames,
                         {(eventsAfter.faults - eventsBefore.faults) / frames,
                          (eventsAfter.switches - eventsBefore.switches) / frames}};
        };
        const Round idleRound = loop(kFrames);
        const double idle = idleRound.cpu;
        test::ChildProgram reader("/usr/bin/gst-launch-1.0",
                                  {"pipewiresrc", "target-object=quorvi.bench", "!",
                                   "video/x-raw,format=NV12,width=1920,height=1080", "!", "fakesink"},
                                  daemon.environment());
        // Streaming once a pushed picture goes out.
        const bool streaming = test::eventually(
            [&] {
                node->pushFrame(picture, 0);
                return node->framesSent() > 0;
            },
            10s, 33ms);
        if (!streaming) {
            state.SkipWithError("the reader did not start streaming");
        } else {
            const double copy = memcpySeconds();
            const double copyAt30fps = memcpyAt30fpsSeconds(*picture);
            for (auto _ : state) {
                const uint64_t sentBefore = node->framesSent();
                const Round readRound = loop(kFrames);
                const double added = readRound.cpu - idle;
                state.SetIterationTime(added);
                state.counters["x_memcpy"] = added / copy;
                state.counters["memcpy_us"] = copy * 1e6;
                state.counters["memcpy_30fps_us"] = copyAt30fps * 1e6;
                state.counters["x_memcpy_30fps"] = added / copyAt30fps;
                state.counters["idle_loop_us"] = idle * 1e6;
                state.counters["faults_per_frame"] = readRound.events.faults - idleRound.events.faults;
                state.counters["switches_per_frame"] = readRound.events.switches - idleRound.events.switches;
                std::printf("\nOne PipeWire reader of a 1080p30 node adds %.0f us of CPU per picture:\n"
                            "  %.2fx one hot memcpy of the picture (%.0f us, back to back into four buffers)\n"
                            "  %.2fx the copy as the node makes it (%.0f us, every 1/30 s into four buffers, "
                            "cache-cold)\n"
                            "  %+.1f page faults and %+.1f context switches per picture against the unread node\n\n",
                            added * 1e6, added / copy, copy * 1e6, added / copyAt30fps, copyAt30fps * 1e6,
                            readRound.events.faults - idleRound.events.faults,
                            readRound.events.switches - idleRound.events.switches);
                state.counters["sent"] = double(node->framesSent() - sentBefore);
                state.counters["dropped"] = double(node->framesDropped());
            }
        }
        connection.removeVideoSource(node);
    });
}
BENCHMARK(BM_PipeWireReader1080p30)->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

// The same in the whole pipeline: the phone simulator replaying 1080p30 H.264, the application
// feeding the camera, the extension publishing its node. What the extension's process (all its
// threads) spends per picture while GStreamer reads the node, less what it spends while nobody
// reads the camera (the application's pictures still arrive and are handed back): the camera's
// whole road to a PipeWire reader, conversion included, not only the node's part.
void BM_PipeWireReaderInThePipeline1080p30(benchmark::State& state) {
    withPipeWireDaemon(state, [&](test::PipeWireDaemon& daemon) {
        // The bed keeps its own runtime folder (the camera socket's); PipeWire is reached
        // through PIPEWIRE_RUNTIME_DIR alone.
        bench::PipelineBed::Options options;
        options.size = "1920x1080";
        options.fps = 30;
        for (const auto& [key, value] : daemon.environment())
            if (key.rfind("PIPEWIRE_", 0) == 0) options.environment.emplace_back(key, value);
        bench::PipelineBed bed;
        if (auto started = bed.start(options); !started) {
            state.SkipWithError(started.error().c_str());
            return;
        }
        std::string node;
        test::eventually(
            [&] {
                const auto nodes = daemon.nodesDescribed(bed.cameraName());
                if (nodes.size() == 1 && nodes.front().count("node.name")) node = nodes.front().at("node.name");
                return !node.empty();
            },
            10s, 50ms);
        const auto extension = bed.extensionPid();
        if (node.empty() || !extension) {
            state.SkipWithError("the camera's node did not appear");
            return;
        }
        const int frames = 2 * kFrames; // ten seconds of the phone's pictures
        // The process's CPU per picture over the window, and each thread's (by name; threads
        // that came or went within the window count only in the process's figure).
        std::map<std::string, double> threads;
        auto perPicture = [&] {
            const double before = bench::PipelineBed::cpuSeconds(*extension);
            const auto threadsBefore = bench::PipelineBed::threadCpuSeconds(*extension);
            std::this_thread::sleep_for(std::chrono::duration<double>(frames / 30.0));
            threads.clear();
            for (const auto& [name, cpu] : bench::PipelineBed::threadCpuSeconds(*extension))
                if (auto was = threadsBefore.find(name); was != threadsBefore.end())
                    threads[name] = (cpu - was->second) / frames;
            return (bench::PipelineBed::cpuSeconds(*extension) - before) / frames;
        };
        auto threadLine = [&] {
            std::vector<std::pair<double, std::string>> busiest;
            for (const auto& [name, cpu] : threads)
                if (cpu >= 5e-6) busiest.emplace_back(cpu, name);
            std::sort(busiest.rbegin(), busiest.rend());
            std::string line;
            for (const auto& [cpu, name] : busiest)
                line += "  " + name + " " + std::to_string(int(cpu * 1e6 + 0.5)) + " us";
            return line;
        };
        std::this_thread::sleep_for(2s); // the feed settled
        const double unread = perPicture();
        const std::string unreadThreads = threadLine();
        test::ChildProgram reader("/usr/bin/gst-launch-1.0",
                                  {"pipewiresrc", "target-object=" + node, "!",
                                   "video/x-raw,format=NV12,width=1920,height=1080", "!", "fakesink"},
                                  daemon.environment());
        std::this_thread::sleep_for(3s); // the reader linked and streaming
        const double copy = memcpySeconds();
        auto picture = media::PixelBuffer::create(kWidth, kHeight, media::FourCC::make("420v")).value();
        const double copyAt30fps = memcpyAt30fpsSeconds(*picture);
        for (auto _ : state) {
            const double read = perPicture();
            const std::string readThreads = threadLine();
            const double added = read - unread;
            state.SetIterationTime(added);
            state.counters["x_memcpy"] = added / copy;
            state.counters["x_memcpy_30fps"] = added / copyAt30fps;
            state.counters["unread_us"] = unread * 1e6;
            state.counters["read_us"] = read * 1e6;
            std::printf("\nIn the whole pipeline, one PipeWire reader of a phone's 1080p30 camera adds %.0f us of the\n"
                        "extension's CPU per picture (%.0f us read, %.0f us unread):\n"
                        "  %.2fx one hot memcpy of the picture (%.0f us)\n"
                        "  %.2fx one copy every 1/30 s into four buffers (%.0f us, cache-cold)\n"
                        "Per picture, read:%s\nunread:%s\n\n",
                        added * 1e6, read * 1e6, unread * 1e6, added / copy, copy * 1e6, added / copyAt30fps,
                        copyAt30fps * 1e6, readThreads.c_str(), unreadThreads.c_str());
        }
    });
}
BENCHMARK(BM_PipeWireReaderInThePipeline1080p30)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
