// End-to-end latency of a phone's frames: from the moment the simulated phone starts writing
// an access unit into its tunnel to the moment a reader of the phone's virtual camera holds
// the picture, through the real processes (phone simulator, Quorvi.app, camera extension),
// 1920×1080 H.264 at 60 frames per second (a recording of 120 frames the simulator replays:
// this machine cannot encode that live beside the pipeline). Beside it, the decode time alone of the same
// stream: VideoDecoder in this process, from decode() to the decoded picture.
//
//   scripts/bench                                   (all benchmarks, Release build)
//   build-bench/bin/PipelineLatencyBench [--seconds N]   (default 20 s of frames)
//
// Frames are matched by the frame code the test pattern carries; both ends read the host
// clock every process of the machine shares. The first 2 s are warm-up and not counted.
// Targets: p50 within 2 ms of the decode p50; p99 under 16.7 ms (one frame at 60 fps).

#include "app/video/VideoDecoder.h"
#include "bench/PipelineBed.h"
#include "platform/sys/ProcessSpawner.h"
#include "platform/camera/CMIOHardware.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/sys/Clock.h"
#include "tools/quorvi-sim/ReplayRecording.h"
#include "tools/quorvi-sim/TestPatternEncoder.h"
#include "tools/quorvi-sim/TestPatternPicture.h"

#include <algorithm>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

using namespace qv;
using namespace qv::camera;
using namespace std::chrono_literals;

namespace {

struct Percentiles {
    size_t count = 0;
    double p50 = 0, p99 = 0, max = 0, mean = 0;
};

Percentiles percentiles(std::vector<double> v) {
    Percentiles p;
    if (v.empty()) return p;
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5))]; };
    p.count = v.size();
    p.p50 = at(0.50);
    p.p99 = at(0.99);
    p.max = v.back();
    for (double x : v)
        p.mean += x;
    p.mean /= double(v.size());
    return p;
}

void print(const char* what, const Percentiles& p) {
    std::printf("%-28s n=%-6zu p50 %6.2f ms   p99 %6.2f ms   max %6.2f ms   mean %6.2f ms\n", what, p.count, p.p50,
                p.p99, p.max, p.mean);
}

CMIOObjectPropertyAddress global(uint32_t selector) {
    return {selector, kCMIOObjectPropertyScopeGlobal, kCMIOObjectPropertyElementMain};
}

struct Arrival {
    uint32_t code;
    uint64_t hostNs;
    int64_t stampNs; // the picture's presentation time: when the application sent it (host clock)
};

struct Reading {
    std::vector<Arrival> arrivals;
    uint64_t fromNs = 0, toNs = 0; // the counted window, host clock
};

// Reads the camera at `width`×`height`, `fps`, for `seconds` after `warmUp` seconds; the frame
// code and arrival time of every picture.
sys::Result<Reading> readCamera(const bench::PipelineBed& bed, double warmUp, double seconds, int width = 1920,
                                int height = 1080, double fps = 60) {
    // Before the hardware, which may still signal arrivals while it goes.
    std::mutex lock;
    std::condition_variable arrived;
    auto hw = CMIOHardware::create(bed.cameraSocket());
    std::optional<CMIODeviceID> device;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!device && std::chrono::steady_clock::now() < deadline) {
        for (auto d : hw->objectList(kCMIOObjectSystemObject, kCMIOHardwarePropertyDevices))
            if (hw->text(d, kCMIOObjectPropertyName) == bed.cameraName()) device = d;
        if (!device) std::this_thread::sleep_for(100ms);
    }
    if (!device) {
        return sys::Failure("no camera named " + bed.cameraName());
    }
    std::optional<CMIOStreamID> source;
    for (auto stream : hw->objectList(*device, kCMIODevicePropertyStreams)) {
        CMIOPropertyValue direction;
        if (hw->getPropertyData(stream, global(kCMIOStreamPropertyDirection), &direction) == 0 &&
            direction == CMIOPropertyValue(kCMIOStreamDirectionSource))
            source = stream;
    }
    if (!source) {
        return sys::Failure("the camera has no source stream");
    }
    CMIOPropertyValue formats;
    std::optional<CMIOStreamFormatInfo> chosen;
    if (hw->getPropertyData(*source, global(kCMIOStreamPropertyFormatDescriptions), &formats) == 0)
        if (auto* list = std::get_if<std::vector<CMIOStreamFormatInfo>>(&formats))
            for (const auto& f : *list)
                if (f.width == width && f.height == height) chosen = f;
    if (!chosen || hw->setPropertyData(*source, global(kCMIOStreamPropertyFormatDescription),
                                       std::vector<CMIOStreamFormatInfo>{*chosen}) != 0) {
        return sys::Failure("cannot choose " + std::to_string(width) + "x" + std::to_string(height));
    }
    if (hw->setPropertyData(*source, global(kCMIOStreamPropertyFrameRate), fps) != 0) {
        return sys::Failure("cannot choose " + std::to_string(fps) + " fps");
    }

    std::shared_ptr<StreamBufferQueue> queue;
    if (hw->streamCopyBufferQueue(*source, [&] { arrived.notify_all(); }, &queue) != 0 ||
        hw->deviceStartStream(*device, *source) != 0) {
        return sys::Failure("cannot start the camera's stream");
    }
    Reading reading;
    std::vector<Arrival>& out = reading.arrivals;
    const auto start = std::chrono::steady_clock::now();
    const auto countFrom = start + std::chrono::duration<double>(warmUp);
    const auto end = countFrom + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (reading.fromNs == 0 && std::chrono::steady_clock::now() >= countFrom)
            reading.fromNs = sys::Clock::hostTimeNanoseconds();
        auto sample = queue->dequeue();
        if (!sample) {
            std::unique_lock l(lock);
            arrived.wait_for(l, 20ms, [&] { return queue->count() > 0; });
            continue;
        }
        const uint64_t now = sys::Clock::hostTimeNanoseconds();
        if (std::chrono::steady_clock::now() < countFrom) continue;
        const auto& image = sample->imageBuffer();
        if (!image) continue;
        if (auto code = sim::TestPatternPicture::readFrameCode(image->baseAddressOfPlane(0),
                                                               int(image->bytesPerRowOfPlane(0)), image->width(),
                                                               image->height())) {
            const auto pts = sample->presentationTimeStamp();
            const int64_t stamp = pts.isValid() && pts.timescale() > 0
                                      ? int64_t(__int128(pts.value()) * 1000000000 / pts.timescale())
                                      : -1;
            out.push_back({*code, now, stamp});
        }
    }
    reading.toNs = sys::Clock::hostTimeNanoseconds();
    hw->deviceStopStream(*device, *source);
    return reading;
}

// Frame code → host times the phone began writing it (a replayed recording repeats codes).
std::map<uint32_t, std::vector<uint64_t>> frameTimes(const std::filesystem::path& file) {
    std::map<uint32_t, std::vector<uint64_t>> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string phone;
        int64_t number = 0;
        uint64_t ns = 0;
        if (std::getline(fields, phone, '\t') && fields >> number >> ns)
            out[uint32_t(number) & 0xFFFFFF].push_back(ns);
    }
    return out;
}

// The last write of that code that began before the picture arrived.
std::optional<uint64_t> sentBefore(const std::map<uint32_t, std::vector<uint64_t>>& sent, const Arrival& a) {
    auto it = sent.find(a.code);
    if (it == sent.end()) return std::nullopt;
    std::optional<uint64_t> best;
    for (uint64_t ns : it->second)
        if (ns <= a.hostNs) best = ns;
    // A write seconds before is another loop of the recording: the code was misread (the
    // noise of a re-encoded stream can flip a cell).
    if (best && a.hostNs - *best > 2'000'000'000) return std::nullopt;
    return best;
}

// Decode time alone: VideoDecoder in this process, one access unit at a time at 60 fps.
class DecodeTimer : public video::VideoDecoderDelegate {
public:
    void didDecodeFrame(std::shared_ptr<media::PixelBuffer>, uint32_t) override {
        std::lock_guard l(lock_);
        doneNs_ = sys::Clock::hostTimeNanoseconds();
        done_.notify_all();
    }
    void didChangeSize() override {}

    std::optional<double> decodeMs(video::VideoDecoder& decoder, const sim::TestPatternEncoder::AccessUnit& au) {
        std::unique_lock l(lock_);
        doneNs_ = 0;
        const uint64_t start = sys::Clock::hostTimeNanoseconds();
        l.unlock();
        decoder.decode(au.bytes, au.timestampMs, false);
        l.lock();
        if (!done_.wait_for(l, 2s, [&] { return doneNs_ != 0; })) return std::nullopt;
        return double(doneNs_ - start) / 1e6;
    }

private:
    std::mutex lock_;
    std::condition_variable done_;
    uint64_t doneNs_ = 0;
};

sys::Result<Percentiles> decodeTimes(int frames) {
    sim::TestPatternEncoder::Options o; // as the simulated phone encodes
    o.width = 1920;
    o.height = 1080;
    o.framesPerSecond = 60;
    auto made = sim::TestPatternEncoder::create(o);
    if (!made) {
        return sys::Failure(made.error());
    }
    auto& encoder = *made.value();
    std::vector<sim::TestPatternEncoder::AccessUnit> units;
    for (int i = 0; i < frames; ++i) {
        auto r = encoder.encodeNext();
        if (!r) {
            return sys::Failure(r.error());
        }
        units.push_back(std::move(r).value());
    }
    auto decoder = video::VideoDecoder::create();
    auto timer = std::make_shared<DecodeTimer>();
    decoder->setDelegate(timer);
    decoder->handleConfig(encoder.parameterSets(), false);
    std::vector<double> ms;
    auto next = std::chrono::steady_clock::now();
    for (size_t i = 0; i < units.size(); ++i) {
        std::this_thread::sleep_until(next);
        next += std::chrono::microseconds(16667);
        auto t = timer->decodeMs(*decoder, units[i]);
        if (!t) {
            return sys::Failure("a frame did not decode");
        }
        if (i >= 30) ms.push_back(*t); // past the first key frame and the session's warm-up
    }
    return percentiles(ms);
}


// MARK: - Phone-like streams

// A stream a phone-like case replays: the simulator's camera content encoded by this
// program, or re-encoded by the ffmpeg program (libx265, its own rate control and noise).
struct StreamCase {
    std::string name;
    std::string codec; // h264, hevc
    int width, height, fps;
    bool ffmpeg;       // encoded by the ffmpeg program
    bool wavefront;
    int slices;
    int kbps;
};

std::string sizeText(int w, int h) {
    return std::to_string(w) + "x" + std::to_string(h);
}

// The ffmpeg program on the PATH, or empty.
std::string ffmpegProgram() {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/ffmpeg";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

constexpr int kStreamFrames = 300; // 5 s, replayed over and over

sys::Result<void> writeCameraStream(const StreamCase& c, const std::filesystem::path& file, int qp, int kbps) {
    sim::TestPatternEncoder::Options o;
    o.codec = c.codec == "hevc" ? sim::TestPatternEncoder::Codec::hevc : sim::TestPatternEncoder::Codec::h264;
    o.width = c.width;
    o.height = c.height;
    o.framesPerSecond = c.fps;
    o.keyframeInterval = c.fps;
    o.content = sim::TestPatternPicture::Content::camera;
    o.wavefront = c.wavefront;
    o.slices = c.slices;
    o.qp = qp;
    o.bitrateKbps = kbps;
    o.threads = int(std::max(1u, std::thread::hardware_concurrency() / 2));
    auto made = sim::TestPatternEncoder::create(o);
    if (!made) return sys::Failure(made.error());
    auto& enc = *made.value();
    std::ofstream out(file, std::ios::binary);
    const auto& sets = enc.parameterSets();
    for (int i = 0; i < kStreamFrames; ++i) {
        auto au = enc.encodeNext();
        if (!au) return sys::Failure(au.error());
        if (au->keyframe) out.write(reinterpret_cast<const char*>(sets.data()), std::streamsize(sets.size()));
        out.write(reinterpret_cast<const char*>(au->bytes.data()), std::streamsize(au->bytes.size()));
    }
    if (!out) return sys::Failure("cannot write " + file.string());
    return {};
}

// The case's stream file, made once into `cache` (encoding 4K takes a while).
sys::Result<std::filesystem::path> streamFile(const StreamCase& c, const std::filesystem::path& cache) {
    std::filesystem::create_directories(cache);
    const std::string stem = c.name.substr(c.name.find('/') + 1);
    const auto file = cache / (stem + "-" + std::to_string(c.kbps) + "k." + c.codec);
    if (std::filesystem::exists(file) && std::filesystem::file_size(file) > 0) return file;
    const auto partial = file.string() + ".part";
    if (!c.ffmpeg) {
        if (auto w = writeCameraStream(c, partial, 20, c.kbps); !w) return sys::Failure(w.error());
    } else {
        const std::string ffmpeg = ffmpegProgram();
        if (ffmpeg.empty()) return sys::Failure("no ffmpeg program (scripts/bootstrap ffmpeg installs it)");
        // The simulator's camera content at high quality, so that the frame codes survive,
        // then ffmpeg's own noise (new in every picture) and libx265 at a phone's rate.
        StreamCase source = c;
        source.codec = "h264";
        source.slices = 1;
        const auto intermediate =
            cache / ("camera-" + sizeText(c.width, c.height) + "-" + std::to_string(c.fps) + "fps-source.h264");
        if (!std::filesystem::exists(intermediate))
            if (auto w = writeCameraStream(source, intermediate, 16, 0); !w) return sys::Failure(w.error());
        const std::string k = std::to_string(c.kbps);
        // The rate held over an eighth of a second, as a phone's real-time encoder does.
        const std::string params = "log-level=error:bitrate=" + k + ":vbv-maxrate=" + k +
                                   ":vbv-bufsize=" + std::to_string(c.kbps / 8) +
                                   ":keyint=" + std::to_string(c.fps) + ":min-keyint=" + std::to_string(c.fps) +
                                   ":scenecut=0:bframes=0:wpp=" + (c.wavefront ? "1" : "0") +
                                   ":slices=" + std::to_string(c.slices) + ":repeat-headers=1";
        auto ran = sys::ProcessSpawner::runAndWait({ffmpeg, "-nostdin", "-v", "error", "-y", "-r", std::to_string(c.fps), "-i",
                                           intermediate.string(), "-vf", "noise=alls=5:allf=t", "-c:v", "libx265",
                                           "-preset", "ultrafast", "-tune", "zerolatency", "-x265-params", params,
                                           "-f", "hevc", partial}, std::chrono::minutes(20));
        if (!ran) return sys::Failure("ffmpeg: " + ran.error());
        if (ran->exitStatus != 0) return sys::Failure("ffmpeg failed: " + ran->standardError);
    }
    std::filesystem::rename(partial, file);
    return file;
}

// Decoded pictures per second from the application's statistics lines within the window.
struct DecodeFigures {
    double fps = 0;
    int64_t backpressureDrops = 0;
};

int64_t counter(const std::string& line, const std::string& key) {
    const size_t at = line.find(" " + key + "=");
    return at == std::string::npos ? 0 : std::strtoll(line.c_str() + at + key.size() + 2, nullptr, 10);
}

// (decoded, bpDrop) of each statistics line of the phone in the log, one every 5 s.
constexpr double kStatisticsPeriod = 5.0;
std::vector<std::pair<int64_t, int64_t>> statCounters(const std::string& log) {
    std::vector<std::pair<int64_t, int64_t>> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.find("QuorviMac: stats [") != std::string::npos && line.find("stats [control]") == std::string::npos)
            out.emplace_back(counter(line, "decoded"), counter(line, "bpDrop"));
    return out;
}

int runFlat(double seconds);

// What frame threads add: a phone-like stream decoded in this process by VideoDecoder, paced
// at its rate, from decode() to the picture, on one thread and on 2 and 3 frame threads
// (forced from the first key frame on; pictures before the third key frame not counted).
class ArrivalTimes : public video::VideoDecoderDelegate {
public:
    void didDecodeFrame(std::shared_ptr<media::PixelBuffer>, uint32_t timestampMs) override {
        std::lock_guard l(lock_);
        done_[timestampMs] = sys::Clock::hostTimeNanoseconds();
    }
    void didChangeSize() override {}
    std::map<uint32_t, uint64_t> done() {
        std::lock_guard l(lock_);
        return done_;
    }

private:
    std::mutex lock_;
    std::map<uint32_t, uint64_t> done_;
};

int runFrameThreadDelay(const std::filesystem::path& cache) {
    std::printf("\n== PipelineLatency/frame_thread_delay: VideoDecoder alone, camera content 1920x1080 H.264 60 fps\n");
    StreamCase c{"PipelineLatency/camera_H264_1080p60", "h264", 1920, 1080, 60, false, false, 1, 15000};
    auto file = streamFile(c, cache);
    if (!file) {
        std::printf("   skipped: %s\n", file.error().c_str());
        return 0;
    }
    auto recording = sim::ReplayRecording::load(file->string(), sim::TestPatternEncoder::Codec::h264, 60);
    if (!recording) {
        std::fprintf(stderr, "PipelineLatencyBench: %s\n", recording.error().c_str());
        return 1;
    }
    const auto& units = recording.value()->units();
    for (int threads : {1, 2, 3}) {
        auto decoder = threads == 1 ? video::VideoDecoder::create({}, {1e9, 1})
                                    : video::VideoDecoder::create({}, {0.0, threads});
        auto times = std::make_shared<ArrivalTimes>();
        decoder->setDelegate(times);
        decoder->handleConfig(recording.value()->parameterSets(), false);
        std::map<uint32_t, uint64_t> submitted;
        auto next = std::chrono::steady_clock::now();
        for (const auto& u : units) {
            std::this_thread::sleep_until(next);
            next += std::chrono::microseconds(16667);
            submitted[u.timestampMs] = sys::Clock::hostTimeNanoseconds();
            decoder->decode(u.bytes, u.timestampMs, false);
        }
        decoder->queue()->sync([] {});
        std::vector<double> ms;
        const auto done = times->done();
        for (const auto& [stamp, at] : done)
            if (stamp >= 2000 && submitted.count(stamp)) ms.push_back(double(at - submitted[stamp]) / 1e6);
        char what[64];
        std::snprintf(what, sizeof what, "   %s", threads == 1 ? "one thread" : threads == 2 ? "2 frame threads" : "3 frame threads");
        print(what, percentiles(ms));
    }
    return 0;
}

// A phone whose link drops every 2 s and comes back while the camera is read (1920×1080
// H.264 at 30 fps): for each new connection, how long its first picture (a key frame) took
// from the phone's write to the reader's hand, and whether the picture after it came too.
int runReconnect(double seconds, int fps) {
    std::printf("\n== PipelineLatency/reconnect_H264_1080p%d: the link drops every 2 s, the reader reads on\n", fps);
    std::fflush(stdout);
    bench::PipelineBed bed;
    bench::PipelineBed::Options o;
    o.fps = fps;
    o.replayFrames = 120;
    o.simulatorArguments = {"--drop-after", "2000"};
    if (auto started = bed.start(o); !started) {
        std::fprintf(stderr, "PipelineLatencyBench: %s\n", started.error().c_str());
        return 1;
    }
    auto reading = readCamera(bed, 1.0, seconds, 1920, 1080, fps);
    if (!reading) {
        std::fprintf(stderr, "PipelineLatencyBench: %s\n", reading.error().c_str());
        return 1;
    }
    // The writes in order: a connection's first frame follows a pause in the writes.
    std::vector<std::pair<uint64_t, uint32_t>> writes;
    for (const auto& [code, times] : frameTimes(bed.frameTimesPath()))
        for (uint64_t ns : times)
            writes.emplace_back(ns, code);
    std::sort(writes.begin(), writes.end());
    std::vector<double> firstMs;
    int secondMissing = 0, reconnects = 0;
    for (size_t i = 1; i + 1 < writes.size(); ++i) {
        const auto [ns, code] = writes[i];
        if (ns - writes[i - 1].first < 150'000'000 || ns < reading->fromNs || ns > reading->toNs - 500'000'000) continue;
        ++reconnects;
        std::optional<uint64_t> first, second;
        for (const auto& a : reading->arrivals) {
            if (!first && a.code == code && a.hostNs >= ns) first = a.hostNs;
            if (!second && a.code == writes[i + 1].second && a.hostNs >= writes[i + 1].first) second = a.hostNs;
        }
        if (first) firstMs.push_back(double(*first - ns) / 1e6);
        if (!second) ++secondMissing;
    }
    print("   first picture after a key frame", percentiles(firstMs));
    std::printf("   %d reconnects, %zu first pictures seen, %d next pictures missing\n", reconnects, firstMs.size(),
                secondMissing);
    return 0;
}

int runPhoneLike(const StreamCase& c, double seconds, const std::filesystem::path& cache) {
    std::printf("\n== %s: %s %s at %d fps, %d kbit/s, %s, %d slice(s)%s\n", c.name.c_str(), c.codec.c_str(),
                sizeText(c.width, c.height).c_str(), c.fps, c.kbps, c.wavefront ? "wavefront rows" : "no wavefront rows",
                c.slices, c.ffmpeg ? ", encoded by ffmpeg (libx265)" : ", the simulator's camera content");
    std::fflush(stdout);
    auto file = streamFile(c, cache);
    if (!file) {
        std::printf("   skipped: %s\n", file.error().c_str());
        return 0;
    }
    const double mbps = double(std::filesystem::file_size(*file)) * 8 / (double(kStreamFrames) / c.fps) / 1e6;
    bench::PipelineBed bed;
    bench::PipelineBed::Options o;
    o.size = sizeText(c.width, c.height);
    o.fps = c.fps;
    o.codec = c.codec;
    o.replayFile = file->string();
    if (auto started = bed.start(o); !started) {
        std::fprintf(stderr, "PipelineLatencyBench: %s\n", started.error().c_str());
        return 1;
    }
    // Warm-up: the decoder's threads settle within the first second or two.
    constexpr double kWarmUp = 4.0;
    std::this_thread::sleep_for(std::chrono::duration<double>(kWarmUp - 1.0));
    const size_t rounds0 = statCounters(bed.appLog()).size();
    const double app0 = bench::PipelineBed::cpuSeconds(bed.appPid());
    const auto ext = bed.extensionPid();
    const double ext0 = ext ? bench::PipelineBed::cpuSeconds(*ext) : 0;
    const auto t0 = std::chrono::steady_clock::now();
    auto reading = readCamera(bed, 1.0, seconds, c.width, c.height, c.fps);
    if (!reading) {
        std::fprintf(stderr, "PipelineLatencyBench: %s\n", reading.error().c_str());
        return 1;
    }
    const double app1 = bench::PipelineBed::cpuSeconds(bed.appPid());
    const double ext1 = ext ? bench::PipelineBed::cpuSeconds(*ext) : 0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Decoded pictures between the statistics lines that came while the reader read.
    const auto rounds = statCounters(bed.appLog());
    int64_t decoded0 = 0, decoded1 = 0, drops0 = 0, drops1 = 0;
    double span = 0;
    if (rounds0 >= 1 && rounds.size() >= rounds0 + 1) {
        decoded0 = rounds[rounds0 - 1].first;
        drops0 = rounds[rounds0 - 1].second;
        decoded1 = rounds.back().first;
        drops1 = rounds.back().second;
        span = kStatisticsPeriod * double(rounds.size() - rounds0);
    }

    const auto sent = frameTimes(bed.frameTimesPath());
    size_t sentInWindow = 0;
    const uint64_t windowEnd = reading->toNs - 100'000'000; // the last 100 ms may still be on their way
    for (const auto& [code, times] : sent)
        for (uint64_t ns : times)
            if (ns >= reading->fromNs && ns < windowEnd) ++sentInWindow;
    std::vector<double> latency;
    std::vector<uint64_t> deliveredSends;
    for (const auto& a : reading->arrivals) {
        auto began = sentBefore(sent, a);
        if (!began) continue;
        latency.push_back(double(a.hostNs - *began) / 1e6);
        if (*began >= reading->fromNs && *began < windowEnd) deliveredSends.push_back(*began);
    }
    if (std::getenv("QUORVI_BENCH_SHOW_DECODER")) { // the worst latency of each half second
        std::map<int, double> worst;
        for (const auto& a : reading->arrivals)
            if (auto began = sentBefore(sent, a))
                worst[int((a.hostNs - reading->fromNs) / 500'000'000)] =
                    std::max(worst[int((a.hostNs - reading->fromNs) / 500'000'000)], double(a.hostNs - *began) / 1e6);
        std::printf("   worst per 0.5 s:");
        for (const auto& [slot, ms] : worst)
            std::printf(" %.0f", ms);
        std::printf("\n");
    }
    std::sort(deliveredSends.begin(), deliveredSends.end());
    const size_t delivered = size_t(std::unique(deliveredSends.begin(), deliveredSends.end()) - deliveredSends.begin());
    const double windowSeconds = double(windowEnd - reading->fromNs) / 1e9;
    const auto lat = percentiles(latency);
    const double lost = sentInWindow ? 100.0 * (1.0 - double(delivered) / double(sentInWindow)) : 100.0;
    std::string threads = "one thread";
    const std::string log = bed.appLog();
    const std::string marker = "QuorviMac: decoder now on ";
    if (const size_t at = log.rfind(marker); at != std::string::npos)
        threads = log.substr(at + marker.size(), log.find('\n', at) - at - marker.size());
    std::printf("   stream %.1f Mbit/s; decoder on %s\n", mbps, threads.c_str());
    if (std::getenv("QUORVI_BENCH_SHOW_DECODER")) {
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);)
            if (line.find("QuorviMac: decoder") != std::string::npos || line.find("stats [Bench") != std::string::npos)
                std::printf("   | %s\n", line.c_str());
    }
    std::printf("   decoded %.1f fps, delivered %.1f fps (%zu of %zu sent), lost %.2f %%, key-frame drops %lld\n",
                span > 0 ? double(decoded1 - decoded0) / span : 0.0, double(delivered) / windowSeconds, delivered,
                sentInWindow, lost, static_cast<long long>(drops1 - drops0));
    print("   tunnel -> reader's hand", lat);
    std::printf("   CPU: app %.2f cores, extension %.2f cores\n", (app1 - app0) / wall, (ext1 - ext0) / wall);
    const bool met = double(delivered) / windowSeconds >= 59.0 && lost <= 1.0 && lat.p99 <= 50.0;
    std::printf("%-44s %s %7.1f Mbit/s  dec %5.1f  del %5.1f fps  lost %5.2f %%  p50 %6.1f  p99 %6.1f ms  app %.2f ext %.2f  %s  %s\n",
                c.name.c_str(), c.codec.c_str(), mbps, span > 0 ? double(decoded1 - decoded0) / span : 0.0,
                double(delivered) / windowSeconds, lost, lat.p50, lat.p99, (app1 - app0) / wall, (ext1 - ext0) / wall,
                threads.c_str(), c.fps == 60 && c.height == 2160 ? (met ? "met" : "MISSED") : "");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const auto args = bench::PipelineBed::arguments("PipelineLatencyBench", argc, argv);
    if (!args) return 2;
    const double seconds = args->seconds.value_or(20);
    // Phone-like streams: what a camera sends, at a phone's bit rates (1080p60 about 15
    // Mbit/s, 2160p60 35), with and without wavefront rows and slices.
    const std::vector<StreamCase> phoneLike = {
        {"PipelineLatency/camera_H264_1080p60", "h264", 1920, 1080, 60, false, false, 1, 15000},
        {"PipelineLatency/camera_HEVC_2160p60_wavefront", "hevc", 3840, 2160, 60, false, true, 1, 35000},
        {"PipelineLatency/camera_HEVC_2160p60", "hevc", 3840, 2160, 60, false, false, 1, 35000},
        // (libx265 falls short of the rate asked for on one slice: 45000 gives about 33 Mbit/s)
        {"PipelineLatency/ffmpeg_HEVC_2160p60_wavefront", "hevc", 3840, 2160, 60, true, true, 1, 45000},
        {"PipelineLatency/ffmpeg_HEVC_2160p60", "hevc", 3840, 2160, 60, true, false, 1, 45000},
        {"PipelineLatency/ffmpeg_HEVC_2160p60_wavefront_4slices", "hevc", 3840, 2160, 60, true, true, 4, 35000},
    };
    const bool flat = args->runs("PipelineLatency");
    const bool frameThreadDelay = args->runs("PipelineLatency/frame_thread_delay");
    const bool reconnect30 = args->runs("PipelineLatency/reconnect_H264_1080p30");
    const bool reconnect60 = args->runs("PipelineLatency/reconnect_H264_1080p60");
    std::vector<StreamCase> chosen;
    for (const auto& c : phoneLike)
        if (args->runs(c.name)) chosen.push_back(c);
    if (args->listOnly) return 0;
    dispatch::MainQueue::shared().becomeMainThread();
    const auto cache = std::filesystem::absolute(std::filesystem::path(argv[0])).parent_path().parent_path() /
                       "bench-streams";
    if (flat)
        if (const int rc = runFlat(seconds); rc != 0) return rc;
    for (const auto& c : chosen)
        if (const int rc = runPhoneLike(c, seconds, cache); rc != 0) return rc;
    if (frameThreadDelay)
        if (const int rc = runFrameThreadDelay(cache); rc != 0) return rc;
    if (reconnect30)
        if (const int rc = runReconnect(seconds, 30); rc != 0) return rc;
    if (reconnect60)
        if (const int rc = runReconnect(seconds, 60); rc != 0) return rc;
    return 0;
}

namespace {

int runFlat(double seconds) {
    std::printf("decode alone: 1920x1080 H.264 in this process…\n");
    std::fflush(stdout);
    auto decode = decodeTimes(600);
    if (!decode) {
        std::fprintf(stderr, "PipelineLatencyBench: %s\n", decode.error().c_str());
        return 1;
    }

    std::printf("pipeline: phone simulator → Quorvi.app → camera extension → reader, %.0f s…\n", seconds);
    std::fflush(stdout);
    bench::PipelineBed bed;
    if (auto started = bed.start({}); !started) {
        std::fprintf(stderr, "PipelineLatencyBench: %s\n", started.error().c_str());
        return 1;
    }
    auto arrivals = readCamera(bed, 2.0, seconds);
    if (!arrivals) {
        std::fprintf(stderr, "PipelineLatencyBench: %s\n", arrivals.error().c_str());
        return 1;
    }
    const auto sent = frameTimes(bed.frameTimesPath());
    std::vector<double> latency, inApp, afterApp;
    size_t unmatched = 0;
    for (const auto& a : arrivals->arrivals) {
        auto began = sentBefore(sent, a);
        if (!began) {
            ++unmatched;
            continue;
        }
        latency.push_back(double(a.hostNs - *began) / 1e6);
        if (a.stampNs >= int64_t(*began) && a.stampNs <= int64_t(a.hostNs)) {
            inApp.push_back(double(a.stampNs - int64_t(*began)) / 1e6);
            afterApp.push_back(double(int64_t(a.hostNs) - a.stampNs) / 1e6);
        }
    }
    const auto end = percentiles(latency);

    std::printf("\n");
    print("decode alone", *decode);
    print("tunnel -> reader's hand", end);
    print("  of which: in the app", percentiles(inApp));
    print("  extension and reader", percentiles(afterApp));
    std::printf("reader received %zu pictures in %.0f s (%.1f fps), %zu without a matching phone frame\n",
                arrivals->arrivals.size(), seconds, double(arrivals->arrivals.size()) / seconds, unmatched);
    const double overDecode = end.p50 - decode->p50;
    std::printf("p50 above decode: %.2f ms (target <= 2.0)   %s\n", overDecode, overDecode <= 2.0 ? "met" : "MISSED");
    std::printf("p99: %.2f ms (target < 16.7)                %s\n", end.p99, end.p99 < 16.7 ? "met" : "MISSED");
    return 0;
}

} // namespace
