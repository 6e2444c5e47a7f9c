// CPU time of the whole application per decoded frame, beside single-threaded libavcodec
// decoding the same recording (what `ffmpeg -threads 1 -i … -f null -` spends per frame).
//
//   scripts/bench --benchmark_filter=AppCost            (Release build)
//   build-bench/bin/AppCostBench [--seconds N] [--benchmark_filter=REGEX]
//
// Each case runs the real processes (PipelineBed): the phone simulator replaying a recording,
// so that its encoder costs nothing while the application is measured, Quorvi.app, the camera
// extension, and one quorvi-camera-view reading each phone's camera. The application's CPU
// time (user + system, all threads, from /proc/<pid>/stat) is taken at two of its statistics
// lines N seconds apart (default 15) and divided by the frames its decoders delivered in
// between, as those lines count them. Two references decode the simulator's recording in this
// process with one decoder thread, counting only the decoding: back to back, over and over
// (what the target names), and paced at the stream's frame rate, sleeping until each access
// unit's due time as the application's decoder waits for the next to arrive (five seconds of
// the stream), which shows what pacing alone (wake-ups, cold caches) adds. Both run before the
// pipeline starts and once it is gone, averaged. The paced one is also printed waiting by
// spinning instead (the decoding alone counted), which tells whether that cost comes from the
// core going idle or from whatever else the host runs between two pictures, and sleeping a
// fixed 2 ms before each access unit, which tells whether it comes from going to sleep and
// waking up or from how long the decoder stays away from its caches.
//
// Cases: 1920×1080 H.264 at 60 fps; 3840×2160 HEVC at 30 fps; four phones at 1920×1080
// H.264, 30 fps each; and the first two again over a stream encoded by another program
// (ffmpeg's testsrc2 pattern through libx264 / libx265 at the ultrafast preset, written by the
// ffmpeg program, which `scripts/bootstrap ffmpeg` installs; skipped without it). Those two
// also time `ffmpeg -threads 1 -i STREAM -f null -` as a third reference, as the difference
// between decoding four copies of the stream and one, so that its start-up does not count.
// Target: application / libavcodec (and / ffmpeg) ≤ 1.10. Also printed: the camera
// extension's CPU per frame, the application's page faults and context switches per frame,
// the CPU and context switches per frame of each of their threads (by name), the sink's dropped,
// superseded and back-pressure-dropped frames over the window, each
// reader's frame rate, and the application's and extension's memory, descriptors and
// threads at both ends of the window (with --seconds 600 the four-phone case is the soak).

#include "bench/PipelineBed.h"
#include "platform/sys/ProcessSpawner.h"
#include "tests/support/TempDir.h"
#include "tools/quorvi-sim/ReplayRecording.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sys/resource.h>
#include <sstream>
#include <thread>
#include <tuple>
#include <unistd.h>

using namespace qv;
using namespace std::chrono_literals;

namespace {

struct Case {
    const char* name;
    const char* codec;
    int width, height, fps, phones, replayFrames;
    // The recording: ffmpeg's testsrc2 pattern encoded by the ffmpeg program (libx264 or
    // libx265 at the ultrafast preset), not the simulator's own pattern and encoder.
    bool byFfmpeg = false;
    // Above 0: the simulator's camera content (fine detail, motion, fresh noise in every
    // picture) at this bit rate in kbit/s, written to a file as the ffmpeg cases' streams are.
    int cameraKbps = 0;
};

// MARK: - A stream encoded by ffmpeg

// The ffmpeg program on the PATH, or empty.
std::string ffmpegProgram() {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/ffmpeg";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// CPU time of the children waited for so far.
double childrenCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

sys::Result<void> runFfmpeg(std::vector<std::string> args) {
    args.insert(args.begin(), {ffmpegProgram(), "-nostdin", "-v", "error"});
    auto ran = sys::ProcessSpawner::runAndWait(args, std::chrono::minutes(10));
    if (!ran) return sys::Failure(ran.error());
    if (ran->exitStatus != 0) return sys::Failure("ffmpeg failed: " + ran->standardError);
    return {};
}

// The case's stream from the ffmpeg program: testsrc2 at the case's size and rate, one key
// frame a second, no B-frames (a phone sends none), as an elementary stream (`one`), and four
// copies of it end to end (`four`).
sys::Result<void> encodeWithFfmpeg(const Case& c, const std::string& one, const std::string& four) {
    const bool hevc = std::string(c.codec) == "hevc";
    const std::string source = "testsrc2=size=" + std::to_string(c.width) + "x" + std::to_string(c.height) +
                               ":rate=" + std::to_string(c.fps);
    std::vector<std::string> args{"-y", "-f", "lavfi", "-i", source, "-frames:v", std::to_string(c.replayFrames),
                                  "-pix_fmt", "yuv420p", "-c:v", hevc ? "libx265" : "libx264",
                                  "-preset", "ultrafast", "-g", std::to_string(c.fps), "-bf", "0"};
    if (hevc) args.insert(args.end(), {"-x265-params", "log-level=error"});
    args.insert(args.end(), {"-f", hevc ? "hevc" : "h264", one});
    if (auto made = runFfmpeg(args); !made) return made;
    std::ifstream in(one, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::ofstream out(four, std::ios::binary | std::ios::trunc);
    for (int i = 0; i < 4; ++i)
        out << bytes;
    if (!out) return sys::Failure("cannot write " + four);
    return {};
}

// The case's stream of the simulator's camera content, as `one` and `four` (see above).
sys::Result<void> encodeCamera(const Case& c, const std::string& one, const std::string& four) {
    sim::TestPatternEncoder::Options o;
    o.codec = std::string(c.codec) == "hevc" ? sim::TestPatternEncoder::Codec::hevc
                                             : sim::TestPatternEncoder::Codec::h264;
    o.width = c.width;
    o.height = c.height;
    o.framesPerSecond = c.fps;
    o.keyframeInterval = c.fps;
    o.content = sim::TestPatternPicture::Content::camera;
    o.bitrateKbps = c.cameraKbps;
    o.threads = 4;
    auto made = sim::TestPatternEncoder::create(o);
    if (!made) return sys::Failure(made.error());
    auto& enc = *made.value();
    std::string bytes;
    for (int i = 0; i < c.replayFrames; ++i) {
        auto au = enc.encodeNext();
        if (!au) return sys::Failure(au.error());
        if (au->keyframe) bytes.append(enc.parameterSets().begin(), enc.parameterSets().end());
        bytes.append(au->bytes.begin(), au->bytes.end());
    }
    std::ofstream(one, std::ios::binary | std::ios::trunc) << bytes;
    std::ofstream out(four, std::ios::binary | std::ios::trunc);
    for (int i = 0; i < 4; ++i)
        out << bytes;
    if (!out) return sys::Failure("cannot write " + four);
    std::printf("   stream: %.1f Mbit/s of camera content\n", double(bytes.size()) * 8 * c.fps / c.replayFrames / 1e6);
    return {};
}

// CPU per frame of `ffmpeg -threads 1 -i STREAM -f null -`, its start-up and the file's
// opening left out: decoding four copies of the stream less decoding one, over the three
// copies' frames.
std::optional<double> ffmpegDecodeMs(const std::string& one, const std::string& four, int frames) {
    double spent[2] = {};
    const std::string* files[2] = {&one, &four};
    for (int i = 0; i < 2; ++i) {
        const double before = childrenCpuSeconds();
        if (!runFfmpeg({"-threads", "1", "-i", *files[i], "-f", "null", "-"})) return std::nullopt;
        spent[i] = childrenCpuSeconds() - before;
    }
    return (spent[1] - spent[0]) * 1000.0 / double(3 * frames);
}

// MARK: - Bare libavcodec

sys::Result<std::shared_ptr<const sim::ReplayRecording>> recordingOf(const Case& c, const std::string& file) {
    if (c.byFfmpeg || c.cameraKbps > 0)
        return sim::ReplayRecording::load(file,
                                          std::string(c.codec) == "hevc" ? sim::TestPatternEncoder::Codec::hevc
                                                                         : sim::TestPatternEncoder::Codec::h264,
                                          c.fps);
    // The options the simulator records with (SimPhoneApp): the rest are the encoder's defaults.
    sim::TestPatternEncoder::Options o;
    o.codec = std::string(c.codec) == "hevc" ? sim::TestPatternEncoder::Codec::hevc
                                             : sim::TestPatternEncoder::Codec::h264;
    o.width = c.width;
    o.height = c.height;
    o.framesPerSecond = c.fps;
    o.keyframeInterval = 60;
    return sim::ReplayRecording::record(o, c.replayFrames);
}

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

long threadSwitches() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_nvcsw + u.ru_nivcsw;
}

struct Bare {
    double ms = 0;       // CPU per frame
    double switches = 0; // context switches per frame
};

// How a paced decode waits for an access unit's due time: asleep, as the application's
// decoder waits for the next one to arrive, or spinning on the clock, so that the core never
// goes idle (then only the decoding itself is counted). `brief` ignores the due time and
// sleeps a fixed 2 ms before every access unit: the decoder goes to sleep as often as when
// paced, but is away from its caches for a short time only.
enum class Wait { sleep, spin, brief };

// CPU per frame decoding the recording with one thread, as a stream that loops (the
// simulator's replay): one pass to warm up, then `frames` counted. With `fps` > 0 each access
// unit waits for its due time at that rate, so the decoder comes back to what the rest of the
// host has left of its caches; with 0 they go back to back.
Bare bareDecode(const sim::ReplayRecording& recording, bool hevc, int frames, int fps, Wait wait = Wait::sleep) {
    const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->thread_count = 1;
    if (avcodec_open2(ctx, codec, nullptr) < 0) return {};
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::vector<uint8_t> padded;
    int64_t decoded = 0;
    auto send = [&](const std::vector<uint8_t>& bytes) {
        padded.assign(bytes.begin(), bytes.end());
        padded.resize(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE);
        packet->data = padded.data();
        packet->size = int(bytes.size());
        avcodec_send_packet(ctx, packet);
        while (avcodec_receive_frame(ctx, frame) == 0) {
            ++decoded;
            av_frame_unref(frame);
        }
    };
    send(recording.parameterSets());
    const auto& units = recording.units();
    for (const auto& u : units)
        send(u.bytes);
    const int64_t warm = decoded;
    const double start = threadCpuSeconds();
    const long switchesBefore = threadSwitches();
    const auto interval = std::chrono::nanoseconds(fps > 0 ? 1'000'000'000 / fps : 0);
    const auto first = std::chrono::steady_clock::now();
    double spinning = 0; // CPU spent waiting, not counted
    for (int i = 0; i < frames; ++i) {
        const auto due = first + i * interval;
        if (fps > 0 && wait == Wait::sleep) std::this_thread::sleep_until(due);
        if (fps > 0 && wait == Wait::brief) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (fps > 0 && wait == Wait::spin) {
            const double from = threadCpuSeconds();
            while (std::chrono::steady_clock::now() < due) {
            }
            spinning += threadCpuSeconds() - from;
        }
        send(units[size_t(i) % units.size()].bytes);
    }
    const double spent = threadCpuSeconds() - start - spinning;
    const long switches = threadSwitches() - switchesBefore;
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
    const int64_t counted = decoded - warm;
    if (counted <= 0) return {};
    return {spent * 1000.0 / double(counted), double(switches) / double(counted)};
}

// MARK: - Processes

struct ProcSample {
    double cpuSeconds = 0;
    long minorFaults = 0;
    long switches = 0; // voluntary + involuntary, all threads
    long rssKiB = 0;
    long descriptors = 0;
    long threads = 0;
    struct Thread {
        double cpuSeconds = 0; // from schedstat: nanoseconds, not clock ticks
        long switches = 0;
    };
    std::map<std::string, Thread> byThreadName; // threads of one name summed (qv.global, say)
};

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

long statusField(const std::string& status, const std::string& key) {
    const size_t at = status.find(key + ":");
    return at == std::string::npos ? 0 : std::strtol(status.c_str() + at + key.size() + 1, nullptr, 10);
}

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') out.emplace_back(e->d_name);
        ::closedir(d);
    }
    return out;
}

std::optional<ProcSample> sample(int pid) {
    if (pid <= 0) return std::nullopt;
    const std::string base = "/proc/" + std::to_string(pid);
    const std::string stat = readAll(base + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // Fields after the command: state(3) ppid pgrp session tty tpgid flags minflt(10) cminflt
    // majflt cmajflt utime(14) stime(15) …
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string x; fields >> x;)
        f.push_back(x);
    if (f.size() < 13) return std::nullopt;
    ProcSample s;
    const double tick = double(sysconf(_SC_CLK_TCK));
    s.minorFaults = std::stol(f[7]);
    s.cpuSeconds = double(std::stoll(f[11]) + std::stoll(f[12])) / tick;
    for (const auto& task : entries(base + "/task")) {
        const std::string status = readAll(base + "/task/" + task + "/status");
        const long switches =
            statusField(status, "voluntary_ctxt_switches") + statusField(status, "nonvoluntary_ctxt_switches");
        s.switches += switches;
        std::string name = readAll(base + "/task/" + task + "/comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        auto& thread = s.byThreadName[name];
        thread.cpuSeconds += double(std::strtoull(readAll(base + "/task/" + task + "/schedstat").c_str(), nullptr, 10)) / 1e9;
        thread.switches += switches;
    }
    const std::string status = readAll(base + "/status");
    s.rssKiB = statusField(status, "VmRSS");
    s.threads = statusField(status, "Threads");
    s.descriptors = long(entries(base + "/fd").size());
    return s;
}

// MARK: - The application's statistics lines

struct Batch {
    int64_t decoded = 0, dropped = 0, superseded = 0, backpressure = 0;
};

int64_t counter(const std::string& line, const std::string& key) {
    const size_t at = line.find(" " + key + "=");
    return at == std::string::npos ? 0 : std::strtoll(line.c_str() + at + key.size() + 2, nullptr, 10);
}

// One entry per statistics round (ended by its "stats [control]" line), summed over phones.
std::vector<Batch> batches(const std::string& log) {
    std::vector<Batch> out;
    Batch current;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.find("QuorviMac: stats [") == std::string::npos) continue;
        if (line.find("stats [control]") != std::string::npos) {
            out.push_back(current);
            current = Batch{};
            continue;
        }
        current.decoded += counter(line, "decoded");
        current.dropped += counter(line, "dropped");
        current.superseded += counter(line, "superseded");
        current.backpressure += counter(line, "bpDrop");
    }
    return out;
}

// Waits for statistics round `index` (from 0) and samples the processes the moment it shows.
std::optional<std::pair<Batch, std::pair<ProcSample, std::optional<ProcSample>>>>
atRound(const bench::PipelineBed& bed, size_t index, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto rounds = batches(bed.appLog());
        if (rounds.size() > index) {
            auto app = sample(bed.appPid());
            if (!app) return std::nullopt;
            auto ext = bed.extensionPid();
            return std::pair{rounds[index], std::pair{*app, ext ? sample(*ext) : std::nullopt}};
        }
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

std::string loadAverage() {
    std::string l = readAll("/proc/loadavg");
    return l.substr(0, l.find(' ', l.find(' ', l.find(' ') + 1) + 1));
}

struct Result {
    std::string name;
    double bareMs = 0, pacedMs = 0, ffmpegMs = 0, appMs = 0, extensionMs = 0;
    bool ok = false;
    bool skipped = false;
};

void measurePipeline(const Case& c, const std::string& replayFile, double seconds, Result& r);

Result run(const Case& c, double seconds) {
    Result r;
    r.name = c.name;
    std::printf("== %s (load %s)\n", c.name, loadAverage().c_str());
    std::fflush(stdout);
    const test::TempDir scratch("quorvi-appcost");
    const std::string one = (scratch / (std::string("stream.") + c.codec)).string();
    const std::string four = (scratch / (std::string("stream-four-times.") + c.codec)).string();
    if (c.byFfmpeg || c.cameraKbps > 0) {
        if (!scratch.ok()) {
            std::printf("   no temporary folder for the stream\n");
            return r;
        }
        if (ffmpegProgram().empty()) {
            std::printf("   skipped: no ffmpeg program (scripts/bootstrap ffmpeg installs it)\n");
            r.skipped = true;
            return r;
        }
        if (auto made = c.cameraKbps > 0 ? encodeCamera(c, one, four) : encodeWithFfmpeg(c, one, four); !made) {
            std::printf("   %s\n", made.error().c_str());
            return r;
        }
    }
    auto recorded = recordingOf(c, one);
    if (!recorded) {
        std::printf("   recording: %s\n", recorded.error().c_str());
        return r;
    }
    const auto recording = *recorded;
    const int units = int(recording->units().size());
    const int backToBack = std::max(2, 600 / units) * units;
    const int paced = 5 * c.fps; // five seconds of the stream
    const bool hevc = std::string(c.codec) == "hevc";
    auto references = [&](const char* when) {
        const Bare b = bareDecode(*recording, hevc, backToBack, 0);
        const Bare p = bareDecode(*recording, hevc, paced, c.fps);
        const Bare spun = bareDecode(*recording, hevc, paced, c.fps, Wait::spin);
        const Bare brief = bareDecode(*recording, hevc, paced, c.fps, Wait::brief);
        std::printf("   libavcodec, 1 thread:  %7.3f ms CPU per frame back to back, %7.3f paced at %d fps "
                    "(%.1f context switches per frame), %7.3f paced waiting by spinning, %7.3f asleep 2 ms "
                    "before each (%s)\n",
                    b.ms, p.ms, c.fps, p.switches, spun.ms, brief.ms, when);
        double f = 0;
        if (c.byFfmpeg || c.cameraKbps > 0) {
            if (auto ms = ffmpegDecodeMs(one, four, units)) f = *ms;
            std::printf("   ffmpeg -threads 1:     %7.3f ms CPU per frame (four copies of the stream less one)\n", f);
        }
        std::fflush(stdout);
        return std::tuple{b.ms, p.ms, f};
    };
    const auto before = references("before the pipeline");
    measurePipeline(c, c.byFfmpeg || c.cameraKbps > 0 ? one : std::string(), seconds, r);
    // The references again once the pipeline is gone; each pair is averaged.
    const auto after = references("after the pipeline");
    r.bareMs = (std::get<0>(before) + std::get<0>(after)) / 2;
    r.pacedMs = (std::get<1>(before) + std::get<1>(after)) / 2;
    r.ffmpegMs = (std::get<2>(before) + std::get<2>(after)) / 2;
    std::printf("   averages: back to back %.3f ms, paced %.3f ms", r.bareMs, r.pacedMs);
    if (r.ffmpegMs > 0) std::printf(", ffmpeg -threads 1 %.3f ms", r.ffmpegMs);
    std::printf("\n");
    if (r.ok) {
        std::printf("   ratio app / libavcodec: %6.3f back to back (target <= 1.10), %6.3f paced\n",
                    r.appMs / r.bareMs, r.appMs / r.pacedMs);
        if (r.ffmpegMs > 0)
            std::printf("   ratio app / ffmpeg -threads 1: %6.3f (target <= 1.10)\n", r.appMs / r.ffmpegMs);
    }
    std::fflush(stdout);
    return r;
}

// Runs the pipeline for the case and fills in the application's and extension's figures.
void measurePipeline(const Case& c, const std::string& replayFile, double seconds, Result& r) {
    bench::PipelineBed bed;
    bench::PipelineBed::Options o;
    o.replayFile = replayFile;
    o.size = std::to_string(c.width) + "x" + std::to_string(c.height);
    o.fps = c.fps;
    o.codec = c.codec;
    o.replayFrames = c.replayFrames;
    o.phones = c.phones;
    if (auto started = bed.start(o); !started) {
        std::printf("   pipeline: %s\n", started.error().c_str());
        return;
    }
    std::vector<sys::ChildProcess> readers;
    for (int i = 0; i < c.phones; ++i) {
        auto reader = bed.startTool("quorvi-camera-view", {bed.cameraName(i), "--format", o.size},
                                    "reader-" + std::to_string(i) + ".log");
        if (!reader) {
            std::printf("   reader: %s\n", reader.error().c_str());
            return;
        }
        readers.push_back(std::move(*reader));
    }

    // Rounds come every 5 s: wait for one with decoded frames (a 4K recording takes the
    // simulator a while), let one more go by, and count from the next.
    const auto streaming = std::chrono::steady_clock::now() + 180s;
    for (;;) {
        const auto rounds = batches(bed.appLog());
        if (!rounds.empty() && rounds.back().decoded > 0) break;
        if (std::chrono::steady_clock::now() > streaming) {
            std::printf("   no frames decoded:\n%s\n", bed.appLog().c_str());
            return;
        }
        std::this_thread::sleep_for(100ms);
    }
    const size_t first = batches(bed.appLog()).size() + 1;
    const size_t rounds = size_t(std::max(1.0, seconds / 5.0 + 0.5));
    auto begin = atRound(bed, first, 30s);
    auto end = begin ? atRound(bed, first + rounds, std::chrono::seconds(int(seconds) + 30)) : std::nullopt;
    if (!begin || !end) {
        std::printf("   the application's statistics lines did not come:\n%s\n", bed.appLog().c_str());
        return;
    }
    const Batch& b0 = begin->first;
    const Batch& b1 = end->first;
    const ProcSample& a0 = begin->second.first;
    const ProcSample& a1 = end->second.first;
    const int64_t frames = b1.decoded - b0.decoded;
    if (frames <= 0) {
        std::printf("   no frames decoded\n");
        return;
    }
    r.appMs = (a1.cpuSeconds - a0.cpuSeconds) * 1000.0 / double(frames);
    r.ok = true;
    std::printf("   Quorvi.app:            %7.3f ms CPU per frame (%lld frames in %zu s; %.1f page faults, "
                "%.1f context switches per frame)\n",
                r.appMs, (long long)frames, rounds * 5, double(a1.minorFaults - a0.minorFaults) / double(frames),
                double(a1.switches - a0.switches) / double(frames));
    const auto& e0 = begin->second.second;
    const auto& e1 = end->second.second;
    if (e0 && e1) {
        r.extensionMs = (e1->cpuSeconds - e0->cpuSeconds) * 1000.0 / double(frames);
        std::printf("   camera extension:      %7.3f ms CPU per frame\n", r.extensionMs);
    }
    std::printf("   sink: dropped %lld, superseded %lld; decoder back-pressure drops %lld\n",
                (long long)(b1.dropped - b0.dropped), (long long)(b1.superseded - b0.superseded),
                (long long)(b1.backpressure - b0.backpressure));
    auto resources = [](const char* who, const ProcSample& s0, const ProcSample& s1) {
        std::printf("   %-16s RSS %ld -> %ld KiB, descriptors %ld -> %ld, threads %ld -> %ld\n", who, s0.rssKiB,
                    s1.rssKiB, s0.descriptors, s1.descriptors, s0.threads, s1.threads);
    };
    // Where the application's time goes, thread by thread: the decoder against the hops around it.
    auto threads = [&](const char* who, const ProcSample& s0, const ProcSample& s1) {
        std::vector<std::pair<double, std::string>> rows;
        for (const auto& [name, t1] : s1.byThreadName) {
            const auto t0 = s0.byThreadName.count(name) ? s0.byThreadName.at(name) : ProcSample::Thread{};
            const double ms = (t1.cpuSeconds - t0.cpuSeconds) * 1000.0 / double(frames);
            const double switches = double(t1.switches - t0.switches) / double(frames);
            if (ms >= 0.005 || switches >= 0.1) {
                char row[128];
                std::snprintf(row, sizeof row, "%s %.3f ms/%.1f", name.c_str(), ms, switches);
                rows.emplace_back(ms, row);
            }
        }
        std::sort(rows.rbegin(), rows.rend());
        std::string line;
        for (const auto& [ms, row] : rows)
            line += (line.empty() ? "" : ", ") + row;
        std::printf("   %-16s per thread (CPU per frame/context switches per frame): %s\n", who, line.c_str());
    };
    threads("Quorvi.app", a0, a1);
    if (e0 && e1) threads("camera extension", *e0, *e1);
    resources("Quorvi.app", a0, a1);
    if (e0 && e1) resources("camera extension", *e0, *e1);
    for (int i = 0; i < c.phones; ++i) {
        const std::string log = bed.toolLog("reader-" + std::to_string(i) + ".log");
        static const std::regex rate(R"(@ ([0-9.]+) fps)");
        std::string last;
        for (auto it = std::sregex_iterator(log.begin(), log.end(), rate); it != std::sregex_iterator(); ++it)
            last = (*it)[1];
        std::printf("   reader of %s: %s fps\n", bed.cameraName(i).c_str(), last.empty() ? "?" : last.c_str());
    }
    std::printf("   load at the end: %s\n", loadAverage().c_str());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    av_log_set_level(AV_LOG_FATAL);
    const auto args = bench::PipelineBed::arguments("AppCostBench", argc, argv);
    if (!args) return 2;
    const double seconds = args->seconds.value_or(15);
    const Case cases[] = {
        {"AppCost/H264_1080p60", "h264", 1920, 1080, 60, 1, 120},
        {"AppCost/HEVC_2160p30", "hevc", 3840, 2160, 30, 1, 30},
        {"AppCost/4phones_H264_1080p30", "h264", 1920, 1080, 30, 4, 60},
        {"AppCost/ffmpeg_H264_1080p60", "h264", 1920, 1080, 60, 1, 600, true},
        {"AppCost/ffmpeg_H264_1080p30", "h264", 1920, 1080, 30, 1, 300, true},
        {"AppCost/ffmpeg_HEVC_2160p30", "hevc", 3840, 2160, 30, 1, 150, true},
        // Phone-like: the camera content at about a phone's bit rates.
        {"AppCost/camera_H264_1080p60", "h264", 1920, 1080, 60, 1, 300, false, 15000},
        {"AppCost/camera_4phones_H264_1080p30", "h264", 1920, 1080, 30, 4, 150, false, 7000},
    };
    std::vector<Result> results;
    for (const auto& c : cases)
        if (args->runs(c.name)) results.push_back(run(c, seconds));
    if (results.empty()) return 0;
    std::printf("\n%-30s %10s %10s %10s %10s %7s %7s %8s %10s\n", "case", "bare ms", "paced ms", "ffmpeg ms",
                "app ms", "ratio", "/paced", "/ffmpeg", "ext. ms");
    bool failed = false;
    for (const auto& r : results) {
        if (r.skipped) {
            std::printf("%-30s %10s\n", r.name.c_str(), "skipped");
            continue;
        }
        if (!r.ok) {
            std::printf("%-30s %10s\n", r.name.c_str(), "failed");
            failed = true;
            continue;
        }
        char ffmpeg[2][16] = {"-", "-"};
        if (r.ffmpegMs > 0) {
            std::snprintf(ffmpeg[0], sizeof ffmpeg[0], "%.3f", r.ffmpegMs);
            std::snprintf(ffmpeg[1], sizeof ffmpeg[1], "%.3f", r.appMs / r.ffmpegMs);
        }
        std::printf("%-30s %10.3f %10.3f %10s %10.3f %7.3f %7.3f %8s %10.3f\n", r.name.c_str(), r.bareMs, r.pacedMs,
                    ffmpeg[0], r.appMs, r.appMs / r.bareMs, r.appMs / r.pacedMs, ffmpeg[1], r.extensionMs);
    }
    return failed ? 1 : 0;
}
