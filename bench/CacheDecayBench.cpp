// How long this host leaves a decoder's working set in the caches while the decoder waits for
// its next picture.
//
//   ninja -C build-bench CacheDecayBench && taskset -c 0 build-bench/bin/CacheDecayBench
//
// A 6 MiB buffer (about two 1920×1080 pictures) is written, left alone for a while, and read
// back one cache line at a time in a shuffled order, so that the hardware prefetcher cannot hide
// a miss. Only the read is timed. "Sleep" waits asleep, as a decoder waits for the next access
// unit; "Spin" waits on the clock, so that the core never goes idle and nothing else in this
// process touches memory; "Sweep" writes 128 MiB in between, which leaves nothing of the buffer
// in any cache and gives the figure for reading it from memory. When Sleep and Spin at 16 ms
// come out as slow as Sweep, a decoder paced at 60 fps decodes every picture with cold caches
// however little the application around it does, which is the gap between the paced and the
// back-to-back references of AppCostBench.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr size_t kBytes = size_t(6) << 20;
constexpr size_t kLine = 64;

enum class Wait { sleep, spin, sweep };

struct Buffer {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kBytes, 1);
    std::vector<uint32_t> order;
    Buffer() {
        order.resize(kBytes / kLine);
        std::iota(order.begin(), order.end(), 0u);
        std::shuffle(order.begin(), order.end(), std::mt19937(1));
    }
};

void waitFor(Wait wait, std::chrono::milliseconds ms, std::vector<uint8_t>& sweep) {
    switch (wait) {
    case Wait::sleep:
        std::this_thread::sleep_for(ms);
        break;
    case Wait::spin: {
        const auto until = std::chrono::steady_clock::now() + ms;
        while (std::chrono::steady_clock::now() < until) {
        }
        break;
    }
    case Wait::sweep:
        for (size_t i = 0; i < sweep.size(); i += kLine)
            sweep[i] = uint8_t(sweep[i] + 1);
        break;
    }
}

void readAfter(benchmark::State& state, Wait wait) {
    static Buffer buffer;
    std::vector<uint8_t> sweep(wait == Wait::sweep ? size_t(128) << 20 : 0, 1);
    const auto ms = std::chrono::milliseconds(state.range(0));
    int round = 0;
    for (auto _ : state) {
        std::memset(buffer.bytes.data(), ++round, kBytes);
        waitFor(wait, ms, sweep);
        const auto start = std::chrono::steady_clock::now();
        uint64_t sum = 0;
        for (uint32_t line : buffer.order)
            sum += buffer.bytes[size_t(line) * kLine];
        benchmark::DoNotOptimize(sum);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}

void Sleep(benchmark::State& state) {
    readAfter(state, Wait::sleep);
}
void Spin(benchmark::State& state) {
    readAfter(state, Wait::spin);
}
void Sweep(benchmark::State& state) {
    readAfter(state, Wait::sweep);
}

// Idle times: none, a short gap between pictures, and the gaps of a 60 fps and a 30 fps camera.
// A fixed count of rounds: the time that counts is the read alone, the waits around it are long.
BENCHMARK(Sleep)->Arg(0)->Arg(1)->Arg(5)->Arg(16)->Arg(33)->Iterations(60)->UseManualTime()->Unit(
    benchmark::kMicrosecond);
BENCHMARK(Spin)->Arg(1)->Arg(5)->Arg(16)->Arg(33)->Iterations(60)->UseManualTime()->Unit(
    benchmark::kMicrosecond);
BENCHMARK(Sweep)->Arg(0)->Iterations(60)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
