// The other processes of the extension tests: a producer feeding a camera's sink and a
// reader checking what a camera's source stream sends.
//
//   extension_test_peer feed --socket PATH --uid UID [--fps F] [--seconds S] [--width W]
//                            [--height H] [--luma L]
//       starts the camera's sink and enqueues F frames a second (every luma byte L) for S
//       seconds; prints "start status S", then "fed N" and "skipped K" (queue full).
//   extension_test_peer read --socket PATH --uid UID [--seconds S]
//       reads the camera's source stream for S seconds; prints "started", then one line
//       "frames N live L placeholder P text T size WxH format FMT pillarbox B fps R" where
//       live frames have a bright centre (luma >= 150 over the whole centre patch),
//       placeholder frames a dark frame (corners near luma 40), T of those with bright text
//       pixels in the central band, B live frames with black (luma 16) left and right edges.

#include "platform/camera/CMIOHardware.h"
#include "platform/media/FourCC.h"
#include "platform/media/HostClock.h"
#include "platform/media/PixelBufferPool.h"
#include "tests/platform/camera/double/CameraTestSupport.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>

using namespace qv;
using namespace qv::camera;
using namespace std::chrono_literals;

namespace {

struct Args {
    std::string mode;
    std::map<std::string, std::string> values;
    std::string get(const std::string& key, const std::string& fallback = "") const {
        auto it = values.find(key);
        return it == values.end() ? fallback : it->second;
    }
    double number(const std::string& key, double fallback) const {
        auto it = values.find(key);
        return it == values.end() ? fallback : std::stod(it->second);
    }
};

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

using camera::test::findStream;

int feed(const Args& args) {
    auto hardware = CMIOHardware::create(std::filesystem::path(args.get("--socket")));
    auto found = findStream(*hardware, args.get("--uid"), kCMIOStreamDirectionSink);
    if (!found) {
        say("no sink stream");
        return 3;
    }
    std::shared_ptr<StreamBufferQueue> queue;
    if (hardware->streamCopyBufferQueue(found->stream, nullptr, &queue) != kCMIOHardwareNoError) return 5;
    const CMIOStatus status = hardware->deviceStartStream(found->device, found->stream);
    say("start status " + std::to_string(status));
    if (status != kCMIOHardwareNoError) return 0;
    const int width = int(args.number("--width", 1920));
    const int height = int(args.number("--height", 1080));
    auto pool = std::get<std::shared_ptr<media::PixelBufferPool>>(
        media::PixelBufferPool::create({width, height, media::kPixelFormat420v, true}));
    const double fps = args.number("--fps", 60);
    const auto interval = std::chrono::nanoseconds(static_cast<long long>(1e9 / fps));
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(args.number("--seconds", 2));
    const auto luma = static_cast<uint8_t>(args.number("--luma", 180));
    long fed = 0, skipped = 0;
    auto next = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < until) {
        if (queue->count() >= queue->capacity()) {
            ++skipped;
        } else if (auto frame = camera::test::makeSample(*pool, luma, media::CMTime::make(1, 60))) {
            if (queue->enqueue(frame) == kCMIOHardwareNoError)
                ++fed;
            else
                ++skipped;
        }
        next += interval;
        std::this_thread::sleep_until(next);
    }
    say("fed " + std::to_string(fed));
    say("skipped " + std::to_string(skipped));
    hardware->deviceStopStream(found->device, found->stream);
    return 0;
}

int lumaAt(const media::PixelBuffer& image, int x, int y) {
    return image.baseAddressOfPlane(0)[size_t(y) * image.bytesPerRowOfPlane(0) + size_t(x)];
}

int read(const Args& args) {
    auto hardware = CMIOHardware::create(std::filesystem::path(args.get("--socket")));
    auto found = findStream(*hardware, args.get("--uid"), kCMIOStreamDirectionSource);
    if (!found) {
        say("no source stream");
        return 3;
    }
    test::Arrivals arrivals;
    std::shared_ptr<StreamBufferQueue> queue;
    hardware->streamCopyBufferQueue(
        found->stream, arrivals.callback(), &queue);
    if (const CMIOStatus status = hardware->deviceStartStream(found->device, found->stream); status != 0) {
        say("start status " + std::to_string(status));
        return 4;
    }
    say("started");
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + std::chrono::duration<double>(args.number("--seconds", 2));
    long frames = 0, live = 0, placeholder = 0, text = 0, pillarbox = 0;
    int width = 0, height = 0;
    uint32_t format = 0;
    std::chrono::steady_clock::time_point first, last;
    while (std::chrono::steady_clock::now() < until) {
        auto sample = queue->dequeue();
        if (!sample) {
            arrivals.wait(10ms);
            continue;
        }
        const auto& image = *sample->imageBuffer();
        last = std::chrono::steady_clock::now();
        if (frames++ == 0) first = last;
        width = image.width();
        height = image.height();
        format = image.pixelFormat();
        const int cx = width / 2, cy = height / 2;
        bool brightCentre = true;
        for (int dy = -4; dy <= 4; ++dy)
            for (int dx = -4; dx <= 4; ++dx)
                if (lumaAt(image, cx + dx, cy + dy) < 150) brightCentre = false;
        const bool darkCorners = std::abs(lumaAt(image, 2, 2) - 40) <= 6 &&
                                 std::abs(lumaAt(image, width - 3, height - 3) - 40) <= 6;
        if (brightCentre) {
            ++live;
            if (lumaAt(image, 2, cy) == 16 && lumaAt(image, width - 3, cy) == 16) ++pillarbox;
        } else if (darkCorners) {
            ++placeholder;
            long bright = 0;
            for (int y = cy - height / 12; y < cy + height / 12; y += 2)
                for (int x = width / 5; x < width * 4 / 5; x += 2)
                    if (lumaAt(image, x, y) > 150) ++bright;
            if (bright > 200) ++text;
        }
    }
    hardware->deviceStopStream(found->device, found->stream);
    const double span = std::chrono::duration<double>(last - first).count();
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.2f", frames > 1 && span > 0 ? double(frames - 1) / span : 0.0);
    say("frames " + std::to_string(frames) + " live " + std::to_string(live) + " placeholder " +
        std::to_string(placeholder) + " text " + std::to_string(text) + " size " + std::to_string(width) +
        "x" + std::to_string(height) + " format " + media::FourCC::toString(format) + " pillarbox " +
        std::to_string(pillarbox) + " fps " + rate);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    Args args;
    if (argc > 1) args.mode = argv[1];
    for (int i = 2; i + 1 < argc; i += 2)
        args.values[argv[i]] = argv[i + 1];
    if (args.mode == "feed") return feed(args);
    if (args.mode == "read") return read(args);
    std::fprintf(stderr, "usage: extension_test_peer feed|read --socket PATH --uid UID ...\n");
    return 64;
}
