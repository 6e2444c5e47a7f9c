// Throughput of the tunnel frame parser on a recorded 4K HEVC stream, against memcpy of the
// same bytes.
//
//   ninja -C build-bench TunnelParserBench && build-bench/bin/TunnelParserBench
//
// The recording is the byte stream a phone application sends (type-5 parameter sets, then one
// type-4 frame per access unit) of a 3840x2160 HEVC test pattern with moving texture. It is
// encoded on the first run and kept in bench-data/ beside the build's bin/ folder (or in
// $QUORVI_BENCH_DATA). Both benchmarks take the stream in 256 KiB pieces, as the tunnel's read
// loop delivers it: "Parse" appends each piece to the receive buffer and cuts out the frames
// (one payload copy per frame, one removal per call); "Memcpy" copies each piece once. The
// summary prints Parse bytes/s divided by Memcpy bytes/s.

#include "app/link/TunnelFrame.h"
#include "app/link/TunnelFrameParser.h"
#include "platform/log/LogSinks.h"
#include "tools/quorvi-sim/TestPatternEncoder.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>

namespace {

using qv::link::TunnelFrame;

constexpr size_t kPiece = 262144;
constexpr int kFrames = 30;

std::filesystem::path dataFolder() {
    if (const char* env = std::getenv("QUORVI_BENCH_DATA")) return env;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "bench-data";
    return exe.parent_path().parent_path() / "bench-data";
}

std::vector<uint8_t> record() {
    qv::sim::TestPatternEncoder::Options o;
    o.codec = qv::sim::TestPatternEncoder::Codec::hevc;
    o.width = 3840;
    o.height = 2160;
    o.keyframeInterval = 60;
    o.qp = 24;
    o.threads = 2;
    o.content = qv::sim::TestPatternPicture::Content::detailed;
    auto made = qv::sim::TestPatternEncoder::create(o);
    if (!made) {
        std::fprintf(stderr, "encoder: %s\n", made.error().c_str());
        std::exit(1);
    }
    auto& encoder = *made.value();
    std::vector<uint8_t> stream =
        TunnelFrame::encode(TunnelFrame::kTypeHEVCParameterSets, 0, encoder.parameterSets());
    for (int i = 0; i < kFrames; ++i) {
        auto unit = encoder.encodeNext().value();
        auto frame = TunnelFrame::encode(TunnelFrame::kTypeHEVCFrame, unit.timestampMs, unit.bytes);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    return stream;
}

const std::vector<uint8_t>& recording() {
    static const std::vector<uint8_t> bytes = [] {
        const auto path = dataFolder() / "hevc-2160p.tunnel";
        std::ifstream in(path, std::ios::binary);
        if (in) {
            std::vector<uint8_t> stored((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
            if (!stored.empty()) return stored;
        }
        std::fprintf(stderr, "recording %d frames of 4K HEVC into %s ...\n", kFrames, path.c_str());
        auto made = record();
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(made.data()), static_cast<std::streamsize>(made.size()));
        return made;
    }();
    return bytes;
}

class Sink : public qv::link::TunnelFrameHandler {
public:
    void tunnelDidReceiveParameterSets(std::vector<uint8_t> payload, bool) override { take(payload); }
    void tunnelDidReceiveNALUnit(std::vector<uint8_t> payload, uint32_t, bool) override { take(payload); }
    void tunnelDidReceiveStatus(std::vector<uint8_t> payload) override { take(payload); }
    int64_t frames = 0;

private:
    void take(const std::vector<uint8_t>& payload) {
        benchmark::DoNotOptimize(payload.data());
        ++frames;
    }
};

std::map<std::string, double> rates; // bytes per second

void BM_Parse(benchmark::State& state) {
    const auto& stream = recording();
    qv::link::TunnelFrameCounters counters;
    Sink sink;
    std::vector<uint8_t> tunnelBuffer; // kept across passes, as a client keeps it across reads
    for (auto _ : state) {
        tunnelBuffer.clear();
        for (size_t at = 0; at < stream.size(); at += kPiece) {
            const size_t n = std::min(kPiece, stream.size() - at);
            tunnelBuffer.insert(tunnelBuffer.end(), stream.begin() + at, stream.begin() + at + n);
            qv::link::TunnelFrameParser::parseTunnelFrames(tunnelBuffer, counters, sink);
        }
        if (!tunnelBuffer.empty()) state.SkipWithError("stream did not parse to the end");
    }
    if (sink.frames != static_cast<int64_t>(state.iterations()) * (kFrames + 1))
        state.SkipWithError("wrong frame count");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

void BM_Memcpy(benchmark::State& state) {
    const auto& stream = recording();
    std::vector<uint8_t> piece(kPiece);
    for (auto _ : state) {
        for (size_t at = 0; at < stream.size(); at += kPiece) {
            const size_t n = std::min(kPiece, stream.size() - at);
            std::memcpy(piece.data(), stream.data() + at, n);
            benchmark::DoNotOptimize(piece.data());
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end()) rates[run.run_name.function_name] = it->second;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const double parse = rates["Parse/HEVC_2160p"], copy = rates["Memcpy/HEVC_2160p"];
        if (parse <= 0 || copy <= 0) return;
        std::printf("\nrecording: %zu bytes, %d frames\n", recording().size(), kFrames + 1);
        std::printf("parser %.1f MB/s, memcpy %.1f MB/s, parser/memcpy = %.3f\n", parse / 1e6, copy / 1e6,
                    parse / copy);
    }
};

} // namespace

BENCHMARK(BM_Parse)->Name("Parse/HEVC_2160p")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Memcpy)->Name("Memcpy/HEVC_2160p")->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    qv::log::LogSinks::setDefaultOutputEnabled(false);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    recording(); // record (or load) before timing
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
