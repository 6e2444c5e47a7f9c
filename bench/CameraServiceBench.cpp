// Cost and latency of one '420v' picture through the camera service, from a
// producer's sink enqueue to a reader's hand: producer → socket → service → the extension's
// consume → the extension's sendSampleBuffer on the source → socket → reader. The producer
// and the reader are separate clients of a real service socket (their own connections and
// I/O queues); the extension passes the picture on unchanged, as it does for a picture that
// already has the output format.
//
// Reported per picture: latency p50 / p99 (host clock from enqueue to dequeue), the CPU time
// of the whole path (every thread of the process) and its ratio to one memcpy of the picture.
// Run at 1920×1080 and at 3840×2160: without a pixel copy the cost does not grow with the
// picture, while the memcpy it is compared to does.
//
//   ninja -C build CameraServiceBench && build/bin/CameraServiceBench

#include "platform/camera/CMIOExtensionProvider.h"
#include "platform/camera/CMIOHardware.h"
#include "platform/media/HostClock.h"
#include "platform/media/PixelBufferPool.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>

using namespace qv;
using namespace qv::camera;

namespace {

// A pass-through extension: one device whose sink feeds its source.
class PassThrough : public CMIOExtensionProviderSource,
                    public CMIOExtensionDeviceSource,
                    public std::enable_shared_from_this<PassThrough> {
public:
    // One class serves both ends: the sink's and the source's instance differ only in that
    // create() gives the sink's one an onRun. The property methods answer with empty sets, since
    // the bench needs no properties.
    class Stream : public CMIOExtensionStreamSource {
    public:
        // Called with true on start and false on stop. It stays empty on the source's instance,
        // which is why both callers test it first.
        std::function<void(bool)> onRun;
        std::vector<CMIOExtensionStreamFormat> formats() override { return {}; }
        CMIOExtensionPropertySet availableProperties() override { return {}; }
        sys::Result<CMIOExtensionStreamProperties, CMIOExtensionError>
        streamPropertiesForProperties(const CMIOExtensionPropertySet&) override {
            return CMIOExtensionStreamProperties{};
        }
        sys::Result<void, CMIOExtensionError>
        setStreamProperties(const CMIOExtensionStreamProperties&) override {
            return {};
        }
        // Admits every client and remembers the latest one, because consumeNext() must name the
        // client whose queue it takes pictures from.
        bool authorizedToStartStreamForClient(const CMIOExtensionClient::Ptr& c) override {
            client = c;
            return true;
        }
        sys::Result<void, CMIOExtensionError> startStream() override {
            if (onRun) onRun(true);
            return {};
        }
        sys::Result<void, CMIOExtensionError> stopStream() override {
            if (onRun) onRun(false);
            return {};
        }
        CMIOExtensionClient::Ptr client;
    };

    // Wires the objects in two steps: the provider, device and streams need pointers back to an
    // object that is already held by a shared_ptr. Those back pointers are weak, while PassThrough
    // holds the provider, device and streams strongly, so no ownership cycle forms.
    static std::shared_ptr<PassThrough> create() {
        auto p = std::shared_ptr<PassThrough>(new PassThrough());
        p->provider = CMIOExtensionProvider::create(std::weak_ptr<CMIOExtensionProviderSource>(p));
        p->device = CMIOExtensionDevice::create("Bench", "BENCH-0001", std::nullopt,
                                                std::weak_ptr<CMIOExtensionDeviceSource>(p));
        p->source = CMIOExtensionStream::create("Bench Video", "BENCH-0001.source",
                                                CMIOExtensionStream::Direction::source,
                                                CMIOExtensionStream::ClockType::hostTime, p->sourceSource);
        p->sink = CMIOExtensionStream::create("Bench Sink", "BENCH-0001.sink", CMIOExtensionStream::Direction::sink,
                                              CMIOExtensionStream::ClockType::hostTime, p->sinkSource);
        p->device->addStream(p->source);
        p->device->addStream(p->sink);
        std::weak_ptr<PassThrough> weak = p;
        // The handler is stored in sinkSource, which this object owns, so a strong capture would
        // keep the object alive forever. The flag is set before consumeNext(), which returns at
        // once while running is false.
        p->sinkSource->onRun = [weak](bool run) {
            if (auto self = weak.lock()) {
                self->running = run;
                if (run) self->consumeNext();
            }
        };
        p->provider->addDevice(p->device);
        return p;
    }

    // Asks for one picture and, from the callback, asks again, so one start sets off a chain of
    // requests with a single one pending at a time. Clearing running ends the chain at the next
    // call.
    void consumeNext() {
        if (!running) return;
        std::weak_ptr<PassThrough> weak = weak_from_this();
        sink->consumeSampleBufferFromClient(
            sinkSource->client,
            [weak](media::SampleBuffer::Ptr sample, uint64_t, CMIOExtensionStreamDiscontinuityFlags, bool,
                   std::optional<CMIOExtensionError>) {
                // The request may outlive the extension object; in that case the chain simply ends
                // here.
                auto self = weak.lock();
                if (!self) return;
                // A callback without a picture forwards nothing but still asks again. A picture
                // goes on as the same sample object, so the producer's time stamp stays in it for
                // the reader to measure against.
                if (sample)
                    self->source->sendSampleBuffer(sample, CMIOExtensionStreamDiscontinuityFlagNone,
                                                   media::HostClock::nowNanos());
                self->consumeNext();
            });
    }

    sys::Result<void, CMIOExtensionError> connectClient(const CMIOExtensionClient::Ptr&) override {
        return {};
    }
    void disconnectClient(const CMIOExtensionClient::Ptr&) override {}
    CMIOExtensionPropertySet availableProperties() override { return {}; }
    sys::Result<CMIOExtensionProviderProperties, CMIOExtensionError>
    providerPropertiesForProperties(const CMIOExtensionPropertySet&) override {
        return CMIOExtensionProviderProperties{};
    }
    sys::Result<void, CMIOExtensionError>
    setProviderProperties(const CMIOExtensionProviderProperties&) override {
        return {};
    }
    sys::Result<CMIOExtensionDeviceProperties, CMIOExtensionError>
    devicePropertiesForProperties(const CMIOExtensionPropertySet&) override {
        return CMIOExtensionDeviceProperties{};
    }
    sys::Result<void, CMIOExtensionError> setDeviceProperties(const CMIOExtensionDeviceProperties&) override {
        return {};
    }

    std::shared_ptr<CMIOExtensionProvider> provider;
    std::shared_ptr<CMIOExtensionDevice> device;
    // Both instances exist before the body of create() runs, which hands them to the two streams.
    std::shared_ptr<Stream> sourceSource = std::make_shared<Stream>();
    std::shared_ptr<Stream> sinkSource = std::make_shared<Stream>();
    std::shared_ptr<CMIOExtensionStream> source;
    std::shared_ptr<CMIOExtensionStream> sink;
    // Written by the start and stop handler and read from the consume callback; atomic so that
    // these may run on different threads.
    std::atomic<bool> running{false};
};

// User plus system time of all threads of the process, in seconds. For example 1 s 500000 µs of
// user and 0 s 250000 µs of system time give 1.75.
double cpuSeconds() {
    rusage r{};
    ::getrusage(RUSAGE_SELF, &r);
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Median time of one memcpy of `bytes` (cold destination pages avoided by reuse).
double memcpySeconds(size_t bytes) {
    std::vector<uint8_t> from(bytes, 1), to(bytes, 0);
    std::vector<double> times;
    for (int i = 0; i < 101; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        std::memcpy(to.data(), from.data(), bytes);
        // Nothing reads the copied bytes, so without this the compiler could drop the copy being
        // timed.
        benchmark::DoNotOptimize(to.data());
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    // A partial sort is enough: it puts the value of rank 50 in its place, with 50 of the 101
    // times on either side.
    std::nth_element(times.begin(), times.begin() + 50, times.end());
    return times[50];
}

// Object IDs as one client looked them up; 0 means that nothing was found.
struct Found {
    CMIODeviceID device = 0;
    CMIOStreamID source = 0, sink = 0;
};

// Walks the devices and their streams as this client sees them. Should several devices be listed,
// the last one wins; the extension here publishes one.
Found find(CMIOHardware& hw) {
    Found f;
    for (auto d : hw.objectList(kCMIOObjectSystemObject, kCMIOHardwarePropertyDevices)) {
        f.device = d;
        // Streams are told apart by name alone: "Bench Sink" is the sink and any other name counts
        // as the source.
        for (auto s : hw.objectList(d, kCMIODevicePropertyStreams))
            (hw.text(s, kCMIOObjectPropertyName) == "Bench Sink" ? f.sink : f.source) = s;
    }
    return f;
}

// Keeps one picture under way: each iteration enqueues a picture and waits for it at the reader,
// so the figures show the latency of the path and not of pictures piling up in queues.
void BM_SinkEnqueueToReader(benchmark::State& state) {
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char folder[] = "/tmp/qvcam-bench-XXXXXX";
    if (!::mkdtemp(folder)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::filesystem::path socket = std::filesystem::path(folder) / "camera.sock";
    auto extension = PassThrough::create();
    // The service has to be up on the socket before the two clients below are made for it.
    if (auto started = CMIOExtensionProvider::startService(extension->provider, socket); !started) {
        state.SkipWithError(started.error().description.c_str());
        return;
    }
    auto producer = CMIOHardware::create(socket);
    auto reader = CMIOHardware::create(socket);
    const Found p = find(*producer), r = find(*reader);

    // Used only with the condition variable; the reader's callback notifies without taking it.
    std::mutex lock;
    std::condition_variable arrived;
    std::shared_ptr<StreamBufferQueue> sinkQueue, sourceQueue;
    // The producer passes no callback, as it polls the queue's count before each enqueue; the
    // reader's callback wakes the wait in the loop.
    producer->streamCopyBufferQueue(p.sink, nullptr, &sinkQueue);
    reader->streamCopyBufferQueue(r.source, [&] { arrived.notify_all(); }, &sourceQueue);
    // The queue checks come first, so no stream is started without its queue. A start succeeded
    // when it returns 0.
    if (!sinkQueue || !sourceQueue || producer->deviceStartStream(p.device, p.sink) != 0 ||
        reader->deviceStartStream(r.device, r.source) != 0) {
        state.SkipWithError("streams did not start");
        return;
    }

    auto pool = media::PixelBufferPool::create({int(state.range(0)), int(state.range(1)), media::kPixelFormat420v, true}).value();
    // Taken only to learn the byte size and the format. The description made from it serves every
    // sample, since all buffers come from the same pool, and the buffer is released before timing
    // starts.
    auto firstBuffer = (pool->createPixelBuffer()).value();
    const size_t frameBytes = firstBuffer->dataSize();
    auto description =
        media::FormatDescription::createForImageBuffer(*firstBuffer).value();
    firstBuffer.reset();

    std::vector<double> latencies;
    // Room for every iteration up front, so that the vector does not reallocate while being timed.
    latencies.reserve(size_t(state.max_iterations));
    const double cpuBefore = cpuSeconds();
    int64_t lost = 0;
    for (auto _ : state) {
        auto buffer = (pool->createPixelBuffer()).value();
        // The stamp travels as the presentation time and is the start of the latency. Building the
        // sample and waiting for room in the queue come after it and so count too.
        const auto stamp = media::HostClock::now();
        auto sample = media::SampleBuffer::createReadyWithImageBuffer(
            buffer, description, {media::CMTime::make(1, 60), stamp, media::CMTime::invalid()}).value();
        // From here on the sample alone holds the picture on this side, and the enqueue moves that
        // away as well.
        buffer.reset();
        while (sinkQueue->count() >= sinkQueue->capacity())
            std::this_thread::yield();
        sinkQueue->enqueue(std::move(sample));
        media::SampleBuffer::Ptr got;
        {
            std::unique_lock l(lock);
            // Two seconds without a picture count it as lost, so a stalled path cannot hang the
            // bench.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            // The queue is looked at before each wait. A notification can fall between the look
            // and the wait, so each wait lasts 1 ms at most and then looks again.
            while (!(got = sourceQueue->dequeue()) && std::chrono::steady_clock::now() < deadline)
                arrived.wait_for(l, std::chrono::milliseconds(1));
        }
        // Lost pictures are counted apart and add no latency sample.
        if (!got) {
            ++lost;
            continue;
        }
        // Both times are host clock nanoseconds: a stamp of 5,000,000 read back at 5,240,000 gives
        // 240 µs.
        latencies.push_back(double(media::HostClock::nowNanos() - uint64_t(got->presentationTimeStamp().value())) / 1e3);
    }
    // Divided by the pictures that arrived, so the CPU time of lost ones is spread over them; the
    // minimum of 1 avoids dividing by zero.
    const double cpuPerFrame = (cpuSeconds() - cpuBefore) / double(std::max<size_t>(latencies.size(), 1));

    std::sort(latencies.begin(), latencies.end());
    // Needs the sorted order and rounds the rank down: with 3000 samples p50 reads index 1499 and
    // p99 index 2969.
    auto at = [&](double q) { return latencies.empty() ? 0 : latencies[size_t(q * double(latencies.size() - 1))]; };
    const double copy = memcpySeconds(frameBytes);
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = latencies.empty() ? 0 : latencies.back();
    state.counters["cpu_us_per_frame"] = cpuPerFrame * 1e6;
    state.counters["memcpy_us"] = copy * 1e6;
    // Both values are in seconds: 300 µs of CPU time against a 150 µs copy gives 2.
    state.counters["cpu_vs_memcpy"] = cpuPerFrame / copy;
    state.counters["lost"] = double(lost);

    // Tears down from the outside in: streams, clients, service, and last the folder that holds
    // the socket.
    producer->deviceStopStream(p.device, p.sink);
    reader->deviceStopStream(r.device, r.source);
    producer.reset();
    reader.reset();
    CMIOExtensionProvider::stopService(extension->provider);
    std::filesystem::remove_all(folder);
}

} // namespace

// Real time is used because the benchmark's own thread mostly waits while other threads do the
// work.
BENCHMARK(BM_SinkEnqueueToReader)
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Iterations(3000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
