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
#include "platform/camera/CMIOHardware.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/sys/Clock.h"
#include "tools/quorvi-sim/TestPatternEncoder.h"
#include "tools/quorvi-sim/TestPatternPicture.h"

#include <algorithm>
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

// Reads the camera at 1920×1080, 60 fps, for `seconds` after `warmUp` seconds; the frame
// code and arrival time of every picture.
sys::Result<std::vector<Arrival>> readCamera(const bench::PipelineBed& bed, double warmUp, double seconds) {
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
    std::optional<CMIOStreamFormatInfo> fullHD;
    if (hw->getPropertyData(*source, global(kCMIOStreamPropertyFormatDescriptions), &formats) == 0)
        if (auto* list = std::get_if<std::vector<CMIOStreamFormatInfo>>(&formats))
            for (const auto& f : *list)
                if (f.width == 1920 && f.height == 1080) fullHD = f;
    if (!fullHD || hw->setPropertyData(*source, global(kCMIOStreamPropertyFormatDescription),
                                       std::vector<CMIOStreamFormatInfo>{*fullHD}) != 0) {
        return sys::Failure("cannot choose 1920x1080");
    }
    if (hw->setPropertyData(*source, global(kCMIOStreamPropertyFrameRate), 60.0) != 0) {
        return sys::Failure("cannot choose 60 fps");
    }

    std::shared_ptr<StreamBufferQueue> queue;
    if (hw->streamCopyBufferQueue(*source, [&] { arrived.notify_all(); }, &queue) != 0 ||
        hw->deviceStartStream(*device, *source) != 0) {
        return sys::Failure("cannot start the camera's stream");
    }
    std::vector<Arrival> out;
    const auto start = std::chrono::steady_clock::now();
    const auto countFrom = start + std::chrono::duration<double>(warmUp);
    const auto end = countFrom + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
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
    hw->deviceStopStream(*device, *source);
    return out;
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

} // namespace

int main(int argc, char** argv) {
    const auto args = bench::PipelineBed::arguments("PipelineLatencyBench", argc, argv);
    if (!args) return 2;
    if (!args->runs("PipelineLatency")) return 0;
    const double seconds = args->seconds.value_or(20);
    dispatch::MainQueue::shared().becomeMainThread();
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
    for (const auto& a : *arrivals) {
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
                arrivals->size(), seconds, double(arrivals->size()) / seconds, unmatched);
    const double overDecode = end.p50 - decode->p50;
    std::printf("p50 above decode: %.2f ms (target <= 2.0)   %s\n", overDecode, overDecode <= 2.0 ? "met" : "MISSED");
    std::printf("p99: %.2f ms (target < 16.7)                %s\n", end.p99, end.p99 < 16.7 ? "met" : "MISSED");
    return 0;
}
