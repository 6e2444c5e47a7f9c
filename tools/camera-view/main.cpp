// quorvi-camera-view: looks at the cameras of the camera service.
//
//   quorvi-camera-view --list
//       every camera: name, UID, streams with their names and formats
//   quorvi-camera-view CAMERA [--frames N] [--seconds S] [--y4m FILE|-] [--png FILE]
//       reads the camera (named by name or UID) and prints its frame size and measured frame
//       rate; writes the pictures as YUV4MPEG2 (to a file, or "-" for stdout) and the last one
//       as a PNG. Without --frames or --seconds it reads until interrupted.
//   quorvi-camera-view CAMERA --set-phone-list TEXT
//       writes the camera's phone-list property ('qvdl'); "\t", "\n" and "\\" in TEXT stand
//       for a tab, a line feed and a backslash.
//   --format WxH   reads the camera at that picture size (one of the formats --list shows).
//   --socket PATH  talks to the service at PATH instead of the user's default.
//   --frame-times  prints "frame <seconds since the epoch>" as each picture arrives (to time
//                  how long a camera takes to come back, against `date +%s.%N`).

#include "platform/camera/CMIOHardware.h"
#include "tools/camera-view/PngWriter.h"
#include "tools/camera-view/Y4mWriter.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

using namespace qv;
using namespace qv::camera;

namespace {

// The handler does nothing but store to a sig_atomic_t, since little else is permitted inside a
// signal handler. read() polls the flag at the top of each loop pass and then stops the camera in
// the normal way.
volatile std::sig_atomic_t interrupted = 0;
void onSignal(int) { interrupted = 1; }

// A negative frames or seconds means no limit, while 0 is a real limit that ends the reading
// before the first picture. An empty camera, y4m or png means it was not given; phoneList is
// optional instead, so that an empty text can still be set.
struct Options {
    bool list = false;
    bool frameTimes = false;
    std::string camera;
    std::optional<std::string> phoneList;
    long frames = -1;
    double seconds = -1;
    std::string y4m;
    std::string png;
    std::optional<std::filesystem::path> socket;
    std::optional<std::pair<int, int>> format;
};

// Prints to stderr, which keeps stdout free for pictures, and returns the exit status for main to
// pass on. It differs from the 1 that runtime failures give.
int usage(const char* problem = nullptr) {
    if (problem) std::fprintf(stderr, "quorvi-camera-view: %s\n", problem);
    std::fprintf(stderr, "usage: quorvi-camera-view [--socket PATH] --list\n"
                         "       quorvi-camera-view [--socket PATH] CAMERA [--frames N] [--seconds S] "
                         "[--format WxH] [--frame-times] [--y4m FILE|-] [--png FILE]\n"
                         "       quorvi-camera-view [--socket PATH] CAMERA --set-phone-list TEXT\n");
    return 64;
}

// Walks the arguments once, accepting options and the camera name in any order. Every problem
// gives nullopt, which main answers with the usage text.
std::optional<Options> parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument and moves i past it, so the loop does not see it again as an
        // option. The value is not inspected, which is what lets "--y4m -" through although it
        // starts with a dash.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        std::optional<std::string> v;
        if (a == "--list") {
            o.list = true;
        } else if (a == "--frame-times") {
            o.frameTimes = true;
        } else if (a == "--format") {
            auto v = value();
            int w = 0, h = 0;
            char x = 0;
            // All three conversions must succeed and the separator must be an x: "1280x720" gives
            // 1280, 'x' and 720, while "1280*720" also converts three items but fails on the
            // separator.
            if (!v || std::sscanf(v->c_str(), "%d%c%d", &w, &x, &h) != 3 || x != 'x' || w <= 0 || h <= 0)
                return std::nullopt;
            o.format = std::make_pair(w, h);
        } else if (a == "--socket" || a == "--frames" || a == "--seconds" || a == "--y4m" || a == "--png" ||
                   a == "--set-phone-list") {
            v = value();
            if (!v) return std::nullopt;
            // std::stol and std::stod throw when the text holds no number or one out of range; the
            // catch turns that into a usage error instead of ending the program.
            try {
                if (a == "--socket") o.socket = *v;
                else if (a == "--frames") o.frames = std::stol(*v);
                else if (a == "--seconds") o.seconds = std::stod(*v);
                else if (a == "--y4m") o.y4m = *v;
                else if (a == "--png") o.png = *v;
                else o.phoneList = *v;
            } catch (const std::exception&) {
                return std::nullopt;
            }
        } else if (!a.empty() && a[0] != '-' && o.camera.empty()) {
            // Reached by the first bare word only. A second one, an unknown option or an empty
            // argument falls through to the branch below and is refused.
            o.camera = a;
        } else {
            return std::nullopt;
        }
    }
    // Exactly one of --list and a camera name must be present. With both, the two sides are true;
    // with neither, both are false; either way they are equal and the line is refused.
    if (o.list == !o.camera.empty()) return std::nullopt;
    return o;
}

// Turns the two characters "\t" into a tab and "\n" into a line feed. Before another character the
// backslash is dropped, so "\\" gives one backslash and "\x" gives x; a lone backslash at the end
// has nothing to escape and is kept.
std::string unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            const char next = text[++i];
            out += next == 't' ? '\t' : next == 'n' ? '\n' : next;
        } else {
            out += text[i];
        }
    }
    return out;
}

CMIOObjectPropertyAddress global(uint32_t selector) {
    return {selector, kCMIOObjectPropertyScopeGlobal, kCMIOObjectPropertyElementMain};
}

// Goes through unsigned char because std::tolower is undefined for negative values, which bytes
// above 127 have where char is signed.
std::string lower(std::string s) {
    for (auto& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Turns frame durations into rates by inversion: durations of 1/30 and 1/60 second give " @ 30, 60
// fps". Without a usable duration the result is empty, so the caller can append it
// unconditionally.
std::string describeRates(const CMIOStreamFormatInfo& f) {
    std::string out;
    for (const auto& d : f.validFrameDurations) {
        // A zero duration would divide by zero below, and a negative one is no rate.
        if (d.seconds() <= 0) continue;
        char rate[32];
        std::snprintf(rate, sizeof rate, "%g", 1.0 / d.seconds());
        out += (out.empty() ? "" : ", ") + std::string(rate);
    }
    return out.empty() ? "" : " @ " + out + " fps";
}

// Finding no cameras is not an error here: it prints a line and still returns 0. Names and UIDs
// that cannot be read show as "?" so the rest of the entry is still printed.
int list(CMIOHardware& hw) {
    const auto devices = hw.objectList(kCMIOObjectSystemObject, kCMIOHardwarePropertyDevices);
    if (devices.empty()) std::printf("no cameras\n");
    for (auto device : devices) {
        std::printf("%s  (UID %s)\n", hw.text(device, kCMIOObjectPropertyName).value_or("?").c_str(),
                    hw.text(device, kCMIODevicePropertyDeviceUID).value_or("?").c_str());
        for (auto stream : hw.objectList(device, kCMIODevicePropertyStreams)) {
            CMIOPropertyValue direction;
            hw.getPropertyData(stream, global(kCMIOStreamPropertyDirection), &direction);
            // Null when the value holds another type, hence the check of d before it is
            // dereferenced.
            const auto* d = std::get_if<uint32_t>(&direction);
            std::printf("  %s  %s  (UID %s)\n", d && *d == kCMIOStreamDirectionSource ? "source" : "sink  ",
                        hw.text(stream, kCMIOObjectPropertyName).value_or("?").c_str(),
                        hw.text(stream, kCMIODevicePropertyDeviceUID).value_or("?").c_str());
            CMIOPropertyValue formats;
            // The stream's own line is already printed at this point, so unreadable formats cost
            // only the format lines.
            if (hw.getPropertyData(stream, global(kCMIOStreamPropertyFormatDescriptions), &formats) != 0) continue;
            if (const auto* all = std::get_if<std::vector<CMIOStreamFormatInfo>>(&formats))
                for (const auto& f : *all)
                    std::printf("      %s %dx%d%s\n", media::FourCC::toString(f.codecType).c_str(), f.width, f.height,
                                describeRates(f).c_str());
        }
    }
    return 0;
}

// Matches the name exactly but the UID without regard to case. Devices are tried in list order and
// the first match by either wins, so of two cameras sharing a name the second has to be asked for
// by UID.
std::optional<CMIODeviceID> findCamera(CMIOHardware& hw, const std::string& wanted) {
    for (auto device : hw.objectList(kCMIOObjectSystemObject, kCMIOHardwarePropertyDevices)) {
        // hw.text() gives an optional, and an empty one never equals a string, so a device without
        // a readable name is simply not matched here.
        if (hw.text(device, kCMIOObjectPropertyName) == wanted) return device;
        if (auto uid = hw.text(device, kCMIODevicePropertyDeviceUID); uid && lower(*uid) == lower(wanted))
            return device;
    }
    return std::nullopt;
}

// Expects text with its escapes already resolved, which main does through unescape(). Asking for
// the property first gives a camera that lacks it a clearer message than a failed write would.
int setPhoneList(CMIOHardware& hw, CMIODeviceID device, const std::string& text) {
    const CMIOObjectPropertyAddress address = global(media::FourCC::make("qvdl"));
    if (!hw.hasProperty(device, address)) {
        std::fprintf(stderr, "quorvi-camera-view: this camera has no phone-list property\n");
        return 1;
    }
    const CMIOStatus status = hw.setPropertyData(device, address, text);
    if (status != kCMIOHardwareNoError) {
        std::fprintf(stderr, "quorvi-camera-view: setting the phone list failed (%d)\n", status);
        return 1;
    }
    std::printf("phone list set\n");
    return 0;
}

// Picks the source stream, applies the wanted format, opens the output, then starts the stream and
// reads until a limit, a signal or a failure. The summary and the PNG come after the stream has
// stopped. Returns 0, or 1 when something failed.
int read(CMIOHardware& hw, CMIODeviceID device, const Options& options) {
    std::optional<CMIOStreamID> source;
    for (auto stream : hw.objectList(device, kCMIODevicePropertyStreams)) {
        CMIOPropertyValue direction;
        // The loop does not stop at a match, so with several source streams the last one is used.
        if (hw.getPropertyData(stream, global(kCMIOStreamPropertyDirection), &direction) == 0 &&
            direction == CMIOPropertyValue(kCMIOStreamDirectionSource))
            source = stream;
    }
    if (!source) {
        std::fprintf(stderr, "quorvi-camera-view: this camera has no source stream\n");
        return 1;
    }
    if (options.format) {
        CMIOPropertyValue formats;
        std::optional<CMIOStreamFormatInfo> wanted;
        if (hw.getPropertyData(*source, global(kCMIOStreamPropertyFormatDescriptions), &formats) == 0)
            if (auto* list = std::get_if<std::vector<CMIOStreamFormatInfo>>(&formats))
                for (const auto& f : *list)
                    if (!wanted && f.width == options.format->first && f.height == options.format->second) wanted = f;
        if (!wanted) {
            std::fprintf(stderr, "quorvi-camera-view: this camera has no %dx%d format\n", options.format->first,
                         options.format->second);
            return 1;
        }
        // The property takes a vector even for a single format. It is set before the stream starts
        // because Y4mWriter fixes its size on the first picture and refuses a different one later.
        if (const CMIOStatus s = hw.setPropertyData(*source, global(kCMIOStreamPropertyFormatDescription),
                                                    std::vector<CMIOStreamFormatInfo>{*wanted});
            s != 0) {
            std::fprintf(stderr, "quorvi-camera-view: cannot choose the %dx%d format (%d)\n", wanted->width,
                         wanted->height, s);
            return 1;
        }
    }
    // Status lines go where the pictures do not.
    std::FILE* status = options.y4m == "-" ? stderr : stdout;
    // Stays null without --y4m; the writer, the closing and the flushing below all depend on that.
    std::FILE* y4mFile = nullptr;
    if (options.y4m == "-") y4mFile = stdout;
    else if (!options.y4m.empty() && !(y4mFile = std::fopen(options.y4m.c_str(), "wb"))) {
        std::fprintf(stderr, "quorvi-camera-view: cannot write %s\n", options.y4m.c_str());
        return 1;
    }
    CMIOPropertyValue rateValue;
    // Used when the camera's rate cannot be read or lies outside 0 to 1000. It only goes into the
    // Y4M header; the rates printed are measured from arrivals.
    double rate = 30;
    if (hw.getPropertyData(*source, global(kCMIOStreamPropertyFrameRate), &rateValue) == 0)
        if (auto* r = std::get_if<double>(&rateValue); r && *r > 0 && *r < 1000) rate = *r;
    // Y4mWriter takes the rate as a fraction of integers: 30 becomes 30/1, and 29.97 becomes
    // 29970/1000. The bound of 1000 above keeps the multiplied value well within an int.
    const bool whole = std::fabs(rate - std::round(rate)) < 0.001;
    std::optional<view::Y4mWriter> y4m;
    if (y4mFile) y4m.emplace(y4mFile, whole ? int(std::round(rate)) : int(std::round(rate * 1000)), whole ? 1 : 1000);

    // The mutex guards no data; it is there because a condition variable needs one to wait on. The
    // queue's callback only notifies, and the pictures are taken on this thread.
    std::mutex lock;
    std::condition_variable arrived;
    std::shared_ptr<StreamBufferQueue> queue;
    if (const CMIOStatus s = hw.streamCopyBufferQueue(*source, [&] { arrived.notify_all(); }, &queue); s != 0) {
        std::fprintf(stderr, "quorvi-camera-view: no buffer queue (%d)\n", s);
        return 1;
    }
    if (const CMIOStatus s = hw.deviceStartStream(device, *source); s != 0) {
        std::fprintf(stderr, "quorvi-camera-view: cannot start the stream (%d)\n", s);
        return 1;
    }

    using Clock = std::chrono::steady_clock;
    // --seconds counts from here, so time spent waiting for the first picture is included. The
    // steady clock keeps the limit and the rates unaffected by changes to the system time.
    const auto start = Clock::now();
    // Either limit turns off the once-a-second status line; the final summary is printed
    // regardless.
    const bool unlimited = options.frames < 0 && options.seconds < 0;
    long frames = 0;
    Clock::time_point first, last, lastReport = start;
    long framesAtReport = 0;
    media::SampleBuffer::Ptr latest;
    int result = 0;
    while (!interrupted) {
        // Tested before dequeuing, so --frames 0 reads nothing and --frames N ends without waiting
        // for picture N + 1.
        if (options.frames >= 0 && frames >= options.frames) break;
        if (options.seconds >= 0 && Clock::now() - start >= std::chrono::duration<double>(options.seconds)) break;
        auto sample = queue->dequeue();
        if (!sample) {
            // An empty queue is normal between pictures; only an inactive one means the camera is
            // gone. Asking only after dequeue() gives nothing lets pictures still queued be read
            // first.
            if (!queue->isActive()) {
                std::fprintf(stderr, "quorvi-camera-view: the camera went away\n");
                result = 1;
                break;
            }
            std::unique_lock l(lock);
            // A notification arriving between the empty dequeue and this wait would be missed, so
            // the timeout bounds the delay to about 50 ms. It also brings the loop back to check
            // the signal flag and the time limit.
            arrived.wait_for(l, std::chrono::milliseconds(50));
            continue;
        }
        last = Clock::now();
        if (frames++ == 0) first = last;
        if (options.frameTimes) {
            const double epoch =
                std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
            std::fprintf(status, "frame %.6f\n", epoch);
            // Flushed at once so that a program reading the lines through a pipe sees each one as
            // the picture arrives.
            std::fflush(status);
        }
        // Without a Y4M output a default Result stands in for success, so both cases share one
        // check.
        if (auto written = y4m ? y4m->write(*sample->imageBuffer()) : sys::Result<void>(); !written) {
            std::fprintf(stderr, "quorvi-camera-view: %s\n", written.error().c_str());
            result = 1;
            break;
        }
        // Kept only after the write succeeded. A picture that failed to write is already counted
        // in frames, but the summary's size and the PNG come from the one before it.
        latest = std::move(sample);
        if (unlimited && last - lastReport >= std::chrono::seconds(1)) {
            const double elapsed = std::chrono::duration<double>(last - lastReport).count();
            // Pictures since the last report over the time since then: 30 in 1.01 seconds prints
            // 29.70.
            std::fprintf(status, "%dx%d @ %.2f fps\n", latest->imageBuffer()->width(), latest->imageBuffer()->height(),
                         double(frames - framesAtReport) / elapsed);
            std::fflush(status);
            lastReport = last;
            framesAtReport = frames;
        }
    }
    // Each way out of the loop is a break or the loop condition, so all of them come through here
    // and stop the stream.
    hw.deviceStopStream(device, *source);
    // Only a file opened above is closed; stdout belongs to the process and is just flushed.
    if (y4mFile && y4mFile != stdout) std::fclose(y4mFile);
    else if (y4mFile) std::fflush(stdout);

    const double span = std::chrono::duration<double>(last - first).count();
    // N pictures span N - 1 intervals: 31 pictures with one second between first and last give 30
    // fps. A single picture has no interval and reports 0.
    const double fps = frames > 1 && span > 0 ? double(frames - 1) / span : 0;
    if (latest)
        std::fprintf(status, "received %ld frames, %dx%d, %.2f fps\n", frames, latest->imageBuffer()->width(),
                     latest->imageBuffer()->height(), fps);
    else
        std::fprintf(status, "received 0 frames\n");
    if (!options.png.empty()) {
        if (!latest) {
            std::fprintf(stderr, "quorvi-camera-view: no picture for %s\n", options.png.c_str());
            result = 1;
        } else if (auto saved = view::PngWriter::save(*latest->imageBuffer(), options.png); !saved) {
            std::fprintf(stderr, "quorvi-camera-view: %s\n", saved.error().c_str());
            result = 1;
        } else {
            std::fprintf(status, "saved %s\n", options.png.c_str());
        }
    }
    return result;
}

} // namespace

int main(int argc, char** argv) {
    auto options = parse(argc, argv);
    if (!options) return usage();
    // Installed before the camera is looked up. A signal that comes early only sets the flag, and
    // read() then leaves its loop at the first check.
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    // When the reader of a pipe goes away, writing then fails with an error instead of killing the
    // process, so read() can still stop the stream.
    std::signal(SIGPIPE, SIG_IGN);
    auto hw = CMIOHardware::create(options->socket);
    if (options->list) return list(*hw);
    auto device = findCamera(*hw, options->camera);
    if (!device) {
        std::fprintf(stderr, "quorvi-camera-view: no camera named or with UID \"%s\"\n", options->camera.c_str());
        return 1;
    }
    // Setting the phone list ends the run; the reading options have no effect with it.
    if (options->phoneList) return setPhoneList(*hw, *device, unescape(*options->phoneList));
    return read(*hw, *device, *options);
}
