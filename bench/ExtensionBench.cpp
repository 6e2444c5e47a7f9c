// Cost of one live frame through the extension's forward path: the pacer's decision, the
// conversion into the active format (a pooled '420v' buffer, the letterbox transfer, the
// BT.709 attachments) and the sample buffer around it — everything forwardLiveFrame does
// but hand the sample to the camera service.
//
// Reported per frame: the time and its ratio to one memcpy of the output frame
// ("x_memcpy"), for a 1920×1080 output from a 1920×1080 source (same size; once with the
// planes laid out as a buffer of our own pool, once as the application's decoder lays them
// out), from a 1280×720 source (scaled up) and for a 3840×2160 output from a 1920×1080 source.
//
//   ninja -C build ExtensionBench && build/bin/ExtensionBench

#include "extension/QVFrameConverter.h"
#include "extension/QVFramePacer.h"
#include "extension/QVStreamFormat.h"
#include "platform/media/HostClock.h"
#include "platform/media/SampleBuffer.h"
#include "platform/media/SealedMemory.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

using namespace qv;
using namespace qv::ext;

namespace {

// A '420v' picture; with `decoderLayout` its planes lie as the application's decoder leaves
// them in the memfds it sends (the rows 64-byte aligned, the CbCr plane behind the luma of the
// codec's padded height and a gap), which is what the extension receives from a phone.
std::shared_ptr<media::PixelBuffer> picture(int width, int height, bool decoderLayout = false) {
    auto buffer = media::PixelBuffer::create(width, height, media::kPixelFormat420v, true).value();
    if (decoderLayout) {
        auto align = [](size_t v, size_t a) { return (v + a - 1) / a * a; };
        auto planes = *media::PixelBuffer::standardPlanes(width, height, media::kPixelFormat420v);
        planes[1].offset = align(planes[0].bytesPerRow * align(size_t(height), 32) + 128, 64);
        const size_t size = align(planes[1].offset + planes[1].bytesPerRow * size_t(planes[1].height) * 2 + 512, 4096);
        buffer = media::PixelBuffer::createWithSurface(media::SealedMemory::create(size, "bench-decoded").value(),
                                                       width, height, media::kPixelFormat420v, planes)
                     .value();
    }
    // A gradient, so that the scaler has real work.
    for (int y = 0; y < buffer->heightOfPlane(0); ++y)
        for (int x = 0; x < buffer->widthOfPlane(0); ++x)
            buffer->baseAddressOfPlane(0)[size_t(y) * buffer->bytesPerRowOfPlane(0) + size_t(x)] =
                uint8_t(16 + (x + y) % 220);
    std::memset(buffer->baseAddressOfPlane(1), 128,
                buffer->bytesPerRowOfPlane(1) * size_t(buffer->heightOfPlane(1)));
    return buffer;
}

// The median time of one memcpy of a frame of this size (both planes), in nanoseconds.
double memcpyNanos(int width, int height) {
    auto from = picture(width, height);
    std::vector<uint8_t> to(from->dataSize());
    std::vector<double> samples;
    for (int i = 0; i < 41; ++i) {
        const auto start = std::chrono::steady_clock::now();
        std::memcpy(to.data(), from->baseAddress(), from->dataSize());
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
        samples.push_back(
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
    }
    std::nth_element(samples.begin(), samples.begin() + 20, samples.end());
    return samples[20];
}

void BM_ForwardLiveFrame(benchmark::State& state) {
    const int sourceWidth = int(state.range(0));
    const int sourceHeight = int(state.range(1));
    const int index = int(state.range(2));
    const bool decoderLayout = state.range(3) != 0;
    const auto& format = streamFormatTable()[size_t(index)];
    const double baseline = memcpyNanos(format.width, format.height);
    QVFrameConverter converter([](media::BitmapContext&, std::string_view) {});
    auto pacer = QVFramePacer::withFrameDuration(media::CMTime::make(1, 30));
    auto source = picture(sourceWidth, sourceHeight, decoderLayout);
    uint64_t arrival = media::HostClock::nowNanos();
    double total = 0;
    int64_t frames = 0;
    for (auto _ : state) {
        arrival += 33'333'334; // a 30 fps feed into a 30 fps output: every frame goes out
        const auto start = std::chrono::steady_clock::now();
        if (!pacer.shouldEmit(arrival)) continue;
        auto converted = converter.convert(*source, index);
        if (!converted) {
            state.SkipWithError("conversion failed");
            break;
        }
        {
            auto sample = media::SampleBuffer::createReadyWithImageBuffer(
                *converted, converter.formatDescription(index),
                {media::CMTime::make(1, 30), media::HostClock::now(), media::CMTime::invalid()});
            benchmark::DoNotOptimize(sample);
        } // the sample goes, as once the readers have it
        converted = QVFrameConverter::Buffer(); // back to the pool, as once the readers have it
        total += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        ++frames;
    }
    if (frames > 0) {
        state.counters["frame_ns"] = total / double(frames);
        state.counters["memcpy_ns"] = baseline;
        state.counters["x_memcpy"] = total / double(frames) / baseline;
    }
    state.SetLabel(std::to_string(sourceWidth) + "x" + std::to_string(sourceHeight) + " -> " +
                   std::to_string(format.width) + "x" + std::to_string(format.height) +
                   (decoderLayout ? ", decoder's layout" : ""));
}

// One placeholder tick: the BGRA picture (drawn once, before timing) into the active format.
void BM_PlaceholderTick(benchmark::State& state) {
    const int index = int(state.range(0));
    QVFrameConverter converter([](media::BitmapContext&, std::string_view) {});
    converter.placeholderFrame(index, "waiting");
    for (auto _ : state) {
        auto frame = converter.placeholderFrame(index, "waiting");
        benchmark::DoNotOptimize(frame);
    }
}

} // namespace

BENCHMARK(BM_PlaceholderTick)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ForwardLiveFrame)
    ->Args({1920, 1080, 0, 0})
    ->Args({1920, 1080, 0, 1})
    ->Args({1280, 720, 0, 0})
    ->Args({1920, 1080, 1, 0})
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
