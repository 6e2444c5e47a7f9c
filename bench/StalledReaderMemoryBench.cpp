// Resident memory of Quorvi.app and of the camera extension while a reader of the phone's
// virtual camera has stopped reading: the phone simulator streams 1920×1080 H.264 at 60 fps
// through the application into the extension; quorvi-camera-view reads the camera for a
// moment, then is stopped (SIGSTOP), so its socket fills and stays full.
//
//   scripts/bench                                              (all benchmarks, Release build)
//   build-bench/bin/StalledReaderMemoryBench [--seconds N]     (default 600 s)
//
// Memory is sampled every 5 s; growth is measured from the first minute's end (pools and
// queues filled) to the last sample. Target: under 1 MiB for each process.

#include "bench/PipelineBed.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <thread>

using namespace qv;
using namespace std::chrono_literals;

namespace {

struct Series {
    const char* name;
    long atBaseline = -1; // KiB
    long last = -1;
    long peak = -1;
};

int countOf(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

} // namespace

int main(int argc, char** argv) {
    const auto args = bench::PipelineBed::arguments("StalledReaderMemoryBench", argc, argv);
    if (!args) return 2;
    if (!args->runs("StalledReaderMemory")) return 0;
    const double seconds = args->seconds.value_or(600);
    const double baselineAt = std::min(60.0, seconds / 4);

    bench::PipelineBed bed;
    if (auto started = bed.start({}); !started) {
        std::fprintf(stderr, "StalledReaderMemoryBench: %s\n", started.error().c_str());
        return 1;
    }
    auto started = bed.startTool("quorvi-camera-view", {bed.cameraName(), "--format", "1920x1080"});
    if (!started) {
        std::fprintf(stderr, "StalledReaderMemoryBench: %s\n", started.error().c_str());
        return 1;
    }
    std::optional<sys::ChildProcess> reader(std::move(*started));
    std::this_thread::sleep_for(3s); // reading, then it stalls
    ::kill(reader->pid(), SIGSTOP);
    std::printf("reader %d stopped; sampling for %.0f s (baseline at %.0f s)…\n", reader->pid(), seconds, baselineAt);
    std::fflush(stdout);

    Series app{"Quorvi.app"}, extension{"camera extension"};
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const auto ext = bed.extensionPid();
        for (auto [series, pid] : {std::pair{&app, bed.appPid()}, std::pair{&extension, ext.value_or(-1)}}) {
            auto rss = pid > 0 ? bench::PipelineBed::residentKiB(pid) : std::nullopt;
            if (!rss) continue;
            series->last = *rss;
            series->peak = std::max(series->peak, *rss);
            if (series->atBaseline < 0 && t >= baselineAt) series->atBaseline = *rss;
        }
        std::printf("%6.0f s  app %7ld KiB  extension %7ld KiB\n", t, app.last, extension.last);
        std::fflush(stdout);
        if (t >= seconds) break;
        std::this_thread::sleep_for(5s);
    }
    ::kill(reader->pid(), SIGCONT);
    reader.reset();

    const std::string log = bed.appLog();
    std::printf("\n");
    bool met = true;
    for (const auto* s : {&app, &extension}) {
        const long growth = s->last - s->atBaseline;
        const bool ok = s->atBaseline >= 0 && growth < 1024;
        met = met && ok;
        std::printf("%-17s baseline %7ld KiB  end %7ld KiB  peak %7ld KiB  growth %+ld KiB (target < 1024)  %s\n",
                    s->name, s->atBaseline, s->last, s->peak, growth, ok ? "met" : "MISSED");
    }
    std::printf("application log: %d \"sink queue full\" line(s), %d frame hold(s)\n",
                countOf(log, "sink queue full"), countOf(log, "holding last frame"));
    return met ? 0 : 1;
}
