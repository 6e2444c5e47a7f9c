// Decoding throughput of VideoDecoder against bare libavcodec on the same streams, and the
// decoder's resident memory over many frames.
//
//   ninja -C build DecoderBench && build/bin/DecoderBench
//
// Each stream is a test pattern with moving texture, encoded once at start; the Camera_ ones
// are the simulator's camera content at a phone's bit rates. "bare" decodes the
// Annex B access units with libavcodec alone, set up as the decoder's session starts (one
// thread, low delay; a session takes slice threads only once it falls behind the stream's pace,
// which these streams, fed as fast as they decode, never ask for within one pass);
// "VideoDecoder" runs the whole path (Annex B split, length-prefixed copy, the decoder's
// queue, NV12 pixel buffers from the pool) with up to 6 units in flight. The summary at the
// end prints VideoDecoder fps / bare fps per stream, by wall time and by process CPU time (the
// latter holds up on a busy machine). With --benchmark_repetitions=N the medians are compared.

#include "app/video/VideoDecoder.h"
#include "tools/quorvi-sim/TestPatternEncoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <unistd.h>

namespace {

using qv::sim::TestPatternEncoder;

struct Stream {
    std::string name;
    bool hevc = false;
    int width = 0, height = 0;
    std::vector<uint8_t> parameterSets;
    std::vector<TestPatternEncoder::AccessUnit> units;
};

// `cameraKbps` above 0: the simulator's camera content (fine detail, motion, fresh noise in
// every picture) at that bit rate, with or without HEVC wavefront rows, as a phone sends it.
const Stream& stream(bool hevc, int width, int height, int frames, int cameraKbps = 0, bool wavefront = true) {
    static std::map<std::string, Stream> cache;
    const std::string name = std::string(cameraKbps > 0 ? "Camera_" : "") + (hevc ? "HEVC" : "H264") + "_" +
                             std::to_string(width) + "x" + std::to_string(height) +
                             (hevc && !wavefront ? "_rows" : "");
    auto it = cache.find(name);
    if (it != cache.end()) return it->second;
    TestPatternEncoder::Options o;
    o.codec = hevc ? TestPatternEncoder::Codec::hevc : TestPatternEncoder::Codec::h264;
    o.width = width;
    o.height = height;
    o.keyframeInterval = 60;
    o.qp = 24;
    o.threads = 2;
    o.content = qv::sim::TestPatternPicture::Content::detailed;
    o.wavefront = wavefront;
    if (cameraKbps > 0) {
        o.content = qv::sim::TestPatternPicture::Content::camera;
        o.bitrateKbps = cameraKbps;
        o.framesPerSecond = 60;
    }
    auto made = TestPatternEncoder::create(o);
    if (!made) {
        std::fprintf(stderr, "encoder: %s\n", made.error().c_str());
        std::exit(1);
    }
    auto& enc = *made.value();
    Stream s;
    s.name = name;
    s.hevc = hevc;
    s.width = width;
    s.height = height;
    s.parameterSets = enc.parameterSets();
    for (int i = 0; i < frames; ++i)
        s.units.push_back(enc.encodeNext().value());
    return cache.emplace(name, std::move(s)).first->second;
}

// MARK: - Bare libavcodec

class BareDecoder {
public:
    explicit BareDecoder(const Stream& s) {
        const AVCodec* codec = avcodec_find_decoder(s.hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
        ctx_ = avcodec_alloc_context3(codec);
        ctx_->thread_type = FF_THREAD_SLICE;
        ctx_->thread_count = 1;
        ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        avcodec_open2(ctx_, codec, nullptr);
        packet_ = av_packet_alloc();
        frame_ = av_frame_alloc();
        // Parameter sets first, as a packet of their own.
        padded_ = s.parameterSets;
        padded_.resize(padded_.size() + AV_INPUT_BUFFER_PADDING_SIZE);
        packet_->data = padded_.data();
        packet_->size = int(s.parameterSets.size());
        avcodec_send_packet(ctx_, packet_);
    }
    ~BareDecoder() {
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&ctx_);
    }
    int decode(const std::vector<uint8_t>& unit) {
        padded_.assign(unit.begin(), unit.end());
        padded_.resize(unit.size() + AV_INPUT_BUFFER_PADDING_SIZE);
        packet_->data = padded_.data();
        packet_->size = int(unit.size());
        avcodec_send_packet(ctx_, packet_);
        int frames = 0;
        while (avcodec_receive_frame(ctx_, frame_) == 0) {
            ++frames;
            av_frame_unref(frame_);
        }
        return frames;
    }

private:
    AVCodecContext* ctx_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    std::vector<uint8_t> padded_;
};

std::map<std::string, double> bareFps, decoderFps, bareCpuFps, decoderCpuFps;

// CPU time of the whole process (all threads: the decoder's queue, slice threads) in seconds.
// Frames per CPU second compare the two paths fairly on a busy machine.
double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void BM_Bare(benchmark::State& state, bool hevc, int w, int h, int frames, int cameraKbps = 0,
             bool wavefront = true) {
    const Stream& s = stream(hevc, w, h, frames, cameraKbps, wavefront);
    int64_t decoded = 0;
    const double cpuStart = processCpuSeconds();
    for (auto _ : state) {
        BareDecoder d(s);
        for (const auto& u : s.units)
            decoded += d.decode(u.bytes);
    }
    state.counters["fps"] = benchmark::Counter(double(decoded), benchmark::Counter::kIsRate);
    state.counters["fps_cpu"] = double(decoded) / (processCpuSeconds() - cpuStart);
    state.SetLabel(s.name);
}

// MARK: - VideoDecoder

class Counter : public qv::video::VideoDecoderDelegate {
public:
    void didDecodeFrame(std::shared_ptr<qv::media::PixelBuffer>, uint32_t) override {
        std::lock_guard lock(mutex_);
        ++frames_;
        changed_.notify_all();
    }
    void didChangeSize() override {}
    // Waits until at least `n` frames arrived.
    void waitFor(int64_t n) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return frames_ >= n; });
    }
    int64_t frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int64_t frames_ = 0;
};

// Feeds the stream once, keeping at most `inFlight` units between submission and output.
void feed(qv::video::VideoDecoder& decoder, Counter& counter, const Stream& s, int inFlight) {
    const int64_t base = counter.frames();
    int64_t submitted = 0;
    for (const auto& u : s.units) {
        counter.waitFor(base + submitted - inFlight + 1);
        decoder.decode(u.bytes, u.timestampMs, s.hevc);
        ++submitted;
    }
    counter.waitFor(base + submitted);
}

void BM_VideoDecoder(benchmark::State& state, bool hevc, int w, int h, int frames, int cameraKbps = 0,
                     bool wavefront = true) {
    const Stream& s = stream(hevc, w, h, frames, cameraKbps, wavefront);
    auto counter = std::make_shared<Counter>();
    int64_t decoded = 0;
    const double cpuStart = processCpuSeconds();
    for (auto _ : state) {
        auto decoder = qv::video::VideoDecoder::create();
        decoder->setDelegate(counter);
        decoder->handleConfig(s.parameterSets, s.hevc);
        const int64_t before = counter->frames();
        feed(*decoder, *counter, s, 6);
        decoded += counter->frames() - before;
    }
    state.counters["fps"] = benchmark::Counter(double(decoded), benchmark::Counter::kIsRate);
    state.counters["fps_cpu"] = double(decoded) / (processCpuSeconds() - cpuStart);
    state.SetLabel(s.name);
}

// MARK: - Memory

double residentMiB() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Resident size after a warm-up pass and after many more frames through the same decoder.
void BM_VideoDecoderMemory(benchmark::State& state, bool hevc, int w, int h, int frames, int passes) {
    const Stream& s = stream(hevc, w, h, frames);
    auto counter = std::make_shared<Counter>();
    double before = 0, after = 0;
    int64_t decoded = 0;
    for (auto _ : state) {
        auto decoder = qv::video::VideoDecoder::create();
        decoder->setDelegate(counter);
        decoder->handleConfig(s.parameterSets, s.hevc);
        feed(*decoder, *counter, s, 6);
        before = residentMiB();
        const int64_t start = counter->frames();
        for (int p = 0; p < passes; ++p)
            feed(*decoder, *counter, s, 6);
        decoded += counter->frames() - start;
        after = residentMiB();
    }
    state.counters["frames"] = double(decoded);
    state.counters["rss_before_MiB"] = before;
    state.counters["rss_after_MiB"] = after;
    state.counters["rss_growth_MiB"] = after - before;
    state.SetLabel(s.name);
}

// Prints VideoDecoder / bare frame rates side by side once all benchmarks ran.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            // With repetitions, the median stands for the stream (it is reported last).
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
            auto it = r.counters.find("fps");
            auto cpu = r.counters.find("fps_cpu");
            if (it == r.counters.end() || cpu == r.counters.end() || r.report_label.empty()) continue;
            const std::string name = r.benchmark_name();
            if (name.rfind("Bare/", 0) == 0) {
                bareFps[r.report_label] = it->second.value;
                bareCpuFps[r.report_label] = cpu->second.value;
            }
            if (name.rfind("VideoDecoder/", 0) == 0) {
                decoderFps[r.report_label] = it->second.value;
                decoderCpuFps[r.report_label] = cpu->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-16s %10s %14s %7s   %14s %18s %7s\n", "stream", "bare fps", "VideoDecoder", "ratio",
                    "bare fps/CPU-s", "VideoDecoder fps/CPU-s", "ratio");
        for (const auto& [label, bare] : bareFps) {
            auto it = decoderFps.find(label);
            if (it == decoderFps.end() || bare <= 0) continue;
            const double bc = bareCpuFps[label], dc = decoderCpuFps[label];
            std::printf("%-16s %10.1f %14.1f %7.3f   %14.1f %18.1f %7.3f\n", label.c_str(), bare, it->second,
                        it->second / bare, bc, dc, bc > 0 ? dc / bc : 0.0);
        }
    }
};

} // namespace

BENCHMARK_CAPTURE(BM_Bare, H264_1080p, false, 1920, 1080, 120)
    ->Name("Bare/H264_1080p")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_VideoDecoder, H264_1080p, false, 1920, 1080, 120)
    ->Name("VideoDecoder/H264_1080p")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Bare, HEVC_1080p, true, 1920, 1080, 60)
    ->Name("Bare/HEVC_1080p")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_VideoDecoder, HEVC_1080p, true, 1920, 1080, 60)
    ->Name("VideoDecoder/HEVC_1080p")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Bare, HEVC_2160p, true, 3840, 2160, 30)
    ->Name("Bare/HEVC_2160p")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_VideoDecoder, HEVC_2160p, true, 3840, 2160, 30)
    ->Name("VideoDecoder/HEVC_2160p")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
// Phone-like: camera content at 15 Mbit/s (1080p60 H.264) and 35 Mbit/s (2160p60 HEVC, with
// and without wavefront rows). One key frame per pass: the decoder stays on one thread.
BENCHMARK_CAPTURE(BM_Bare, Camera_H264_1080p, false, 1920, 1080, 120, 15000)
    ->Name("Bare/Camera_H264_1080p")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_VideoDecoder, Camera_H264_1080p, false, 1920, 1080, 120, 15000)
    ->Name("VideoDecoder/Camera_H264_1080p")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Bare, Camera_HEVC_2160p, true, 3840, 2160, 30, 35000)
    ->Name("Bare/Camera_HEVC_2160p")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_VideoDecoder, Camera_HEVC_2160p, true, 3840, 2160, 30, 35000)
    ->Name("VideoDecoder/Camera_HEVC_2160p")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_Bare, Camera_HEVC_2160p_rows, true, 3840, 2160, 30, 35000, false)
    ->Name("Bare/Camera_HEVC_2160p_no_wavefront")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_VideoDecoder, Camera_HEVC_2160p_rows, true, 3840, 2160, 30, 35000, false)
    ->Name("VideoDecoder/Camera_HEVC_2160p_no_wavefront")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_VideoDecoderMemory, HEVC_2160p, true, 3840, 2160, 30, 10)
    ->Name("VideoDecoderMemory/HEVC_2160p")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

int main(int argc, char** argv) {
    av_log_set_level(AV_LOG_FATAL);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
