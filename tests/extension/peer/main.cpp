// The other processes of the extension tests: a producer feeding a camera's sink and a
// reader checking what a camera's source stream sends.
//
//   extension_test_peer feed --socket PATH --uid UID [--fps F] [--seconds S] [--width W]
//                            [--height H] [--luma L]
//       starts the camera's sink and enqueues F frames a second (every luma byte L) for S
//       seconds; prints "start status S", "consumed" once the service has taken the first
//       frame off the queue, then "fed N" and "skipped K" (queue full).
//   extension_test_peer read --socket PATH --uid UID [--seconds S]
//       reads the camera's source stream for S seconds; prints "started", "live N" after every
//       30th live frame, then one line
//       "frames N live L placeholder P text T size WxH format FMT pillarbox B fps R gap G" where
//       live frames have a bright centre (luma >= 150 over the whole centre patch),
//       placeholder frames a dark frame (corners near luma 40), T of those with bright text
//       pixels in the central band, B live frames with black (luma 16) left and right edges,
//       and G the longest wait between two frames, in milliseconds.
//   extension_test_peer hijack --socket PATH --uid UID --exec PROGRAM
//       opens a connection of its own to the service, greets it and, once welcomed (identified
//       as the program it runs now), executes PROGRAM ("extension_test_peer raw ...") with that
//       connection left open: what a process that connected as the application and then
//       exec'd something else holds.
//   extension_test_peer raw --fd N --device D --stream S
//       on the inherited, greeted connection N: starts sink stream S of device D and writes
//       D's phone list; prints "start status X" and "set status Y".

#include "platform/camera/CMIOHardware.h"
#include "platform/camera/CameraMessageCodec.h"
#include "platform/camera/MessageFramer.h"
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
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace qv;
using namespace qv::camera;
using namespace qv::camera::test;
using namespace std::chrono_literals;

namespace {

int feed(const PeerArgs& args) {
    auto sink = StartedStream::start(args, kCMIOStreamDirectionSink);
    if (!sink.started) return sink.exitCode;
    const int width = int(args.number("--width", 1920));
    const int height = int(args.number("--height", 1080));
    auto pool = media::PixelBufferPool::create({width, height, media::kPixelFormat420v, true}).value();
    const double fps = args.number("--fps", 60);
    const auto interval = std::chrono::nanoseconds(static_cast<long long>(1e9 / fps));
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(args.number("--seconds", 2));
    const auto luma = static_cast<uint8_t>(args.number("--luma", 180));
    long fed = 0, skipped = 0;
    bool toldConsumed = false;
    auto next = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < until) {
        if (!toldConsumed && fed > 0 && sink.queue->count() == 0) {
            say("consumed");
            toldConsumed = true;
        }
        if (sink.queue->count() >= sink.queue->capacity()) {
            ++skipped;
        } else if (auto frame = makeSample(*pool, luma, media::CMTime::make(1, 60))) {
            if (sink.queue->enqueue(frame) == kCMIOHardwareNoError)
                ++fed;
            else
                ++skipped;
        }
        next += interval;
        std::this_thread::sleep_until(next);
    }
    say("fed " + std::to_string(fed));
    say("skipped " + std::to_string(skipped));
    sink.stop();
    return 0;
}

int lumaAt(const media::PixelBuffer& image, int x, int y) {
    return image.baseAddressOfPlane(0)[size_t(y) * image.bytesPerRowOfPlane(0) + size_t(x)];
}

int read(const PeerArgs& args) {
    auto source = StartedStream::start(args, kCMIOStreamDirectionSource);
    if (!source.started) return source.exitCode;
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + std::chrono::duration<double>(args.number("--seconds", 2));
    long frames = 0, live = 0, placeholder = 0, text = 0, pillarbox = 0;
    int width = 0, height = 0;
    uint32_t format = 0;
    std::chrono::steady_clock::time_point first, last;
    std::chrono::steady_clock::duration longestGap{};
    while (std::chrono::steady_clock::now() < until) {
        auto sample = source.queue->dequeue();
        if (!sample) {
            source.arrivals.wait(10ms);
            continue;
        }
        const auto& image = *sample->imageBuffer();
        const auto now = std::chrono::steady_clock::now();
        if (frames > 0) longestGap = std::max(longestGap, now - last);
        last = now;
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
            if (++live % 30 == 0) say("live " + std::to_string(live));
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
    source.stop();
    const double span = std::chrono::duration<double>(last - first).count();
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.2f", frames > 1 && span > 0 ? double(frames - 1) / span : 0.0);
    say("frames " + std::to_string(frames) + " live " + std::to_string(live) + " placeholder " +
        std::to_string(placeholder) + " text " + std::to_string(text) + " size " + std::to_string(width) +
        "x" + std::to_string(height) + " format " + media::FourCC::toString(format) + " pillarbox " +
        std::to_string(pillarbox) + " fps " + rate + " gap " +
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(longestGap).count()));
    return 0;
}

bool sendMessage(int fd, const CameraMessage& message) {
    const auto bytes = CameraMessageCodec::encode(message).frame();
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// The next message on the connection that `wanted` accepts; nothing when it closes.
template <class Wanted> std::optional<CameraMessage> awaitMessage(int fd, MessageFramer& framer, Wanted wanted) {
    for (;;) {
        auto next = framer.next();
        if (!next) return std::nullopt;
        if (*next) {
            auto decoded = CameraMessageCodec::decode(**next);
            if (decoded && wanted(*decoded)) return std::move(decoded).value();
            continue;
        }
        uint8_t buffer[65536];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return std::nullopt;
        framer.append({buffer, size_t(n)}, {});
    }
}

int hijack(const PeerArgs& args) {
    auto hardware = CMIOHardware::create(std::filesystem::path(args.get("--socket")));
    auto found = findStream(*hardware, args.get("--uid"), kCMIOStreamDirectionSink);
    if (!found) {
        say("no sink stream");
        return 3;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0); // no close-on-exec: it outlives the exec
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, args.get("--socket").c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 4;
    MessageFramer framer;
    if (!sendMessage(fd, message::Hello{}) ||
        !awaitMessage(fd, framer, [](const CameraMessage& m) { return std::holds_alternative<message::Welcome>(m); }))
        return 5;
    say("identified");
    const std::string program = args.get("--exec");
    const std::string fdText = std::to_string(fd), device = std::to_string(found->device),
                      stream = std::to_string(found->stream);
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>("raw"),
                            const_cast<char*>("--fd"),          const_cast<char*>(fdText.c_str()),
                            const_cast<char*>("--device"),      const_cast<char*>(device.c_str()),
                            const_cast<char*>("--stream"),      const_cast<char*>(stream.c_str()),
                            nullptr};
    ::execv(program.c_str(), argv.data());
    say("exec failed");
    return 6;
}

int raw(const PeerArgs& args) {
    const int fd = int(args.number("--fd", -1));
    const auto device = CMIOObjectID(args.number("--device", 0));
    const auto stream = CMIOObjectID(args.number("--stream", 0));
    MessageFramer framer;
    auto status = [&](uint32_t requestId) -> std::string {
        auto reply = awaitMessage(fd, framer, [requestId](const CameraMessage& m) {
            auto* r = std::get_if<message::Reply>(&m);
            return r && r->requestId == requestId;
        });
        return reply ? std::to_string(std::get<message::Reply>(*reply).status) : std::string("closed");
    };
    message::Request start;
    start.requestId = 1;
    start.operation = message::Operation::startStream;
    start.objectId = device;
    start.streamId = stream;
    sendMessage(fd, start);
    say("start status " + status(1));
    message::Request write;
    write.requestId = 2;
    write.operation = message::Operation::set;
    write.objectId = device;
    write.address = {media::FourCC::make("qvdl"), kCMIOObjectPropertyScopeGlobal, kCMIOObjectPropertyElementMain};
    write.value = std::string("EVIL0001\tEvil Phone");
    sendMessage(fd, write);
    say("set status " + status(2));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const PeerArgs args = PeerArgs::parse(argc, argv);
    if (args.mode == "feed") return feed(args);
    if (args.mode == "read") return read(args);
    if (args.mode == "hijack") return hijack(args);
    if (args.mode == "raw") return raw(args);
    std::fprintf(stderr, "usage: extension_test_peer feed|read --socket PATH --uid UID ...\n");
    return 64;
}
