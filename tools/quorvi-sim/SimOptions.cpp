/*
 * Turns the command line into a SimOptions value by looking up each argument in one static table,
 * whose rows check a value and store it straight into the result. Rows take effect in argument
 * order, so repeating an option replaces its earlier value, except for --phone, which adds to a
 * list. The first refusal ends the parse and only its text is returned. The usage text is built
 * from the same table, so the options it lists are the ones the parser accepts.
 */
#include "tools/quorvi-sim/SimOptions.h"

#include "platform/sys/RuntimeDir.h"

#include <charconv>
#include <fstream>

namespace qv::sim {

namespace {

// A whole decimal number within [min, max].
std::optional<long> phoneAppNumber(const std::string& text, long min, long max) {
    // from_chars skips no blanks and takes no plus sign, so " 60" and "+60" fail. "-5" does parse
    // and is then refused by min in the rows below.
    long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Comparing end with the end of the text refuses trailing characters: "60x" parses as 60 but
    // stops at the x. Empty text and a number too large for long come back as an error code.
    if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max)
        return std::nullopt;
    return value;
}

// "A,B,C" into its items; an empty text is an empty list.
std::vector<std::string> commaList(const std::string& text) {
    // "24,30" gives "24" with start moving to 3, then "30" with start moving to 6, which ends the
    // loop. "24,,30" gives an empty item in the middle, while the trailing comma of "24," adds
    // none.
    std::vector<std::string> items;
    size_t start = 0;
    while (start < text.size()) {
        size_t comma = text.find(',', start);
        // Without this the last item would leave comma at npos, and comma + 1 would wrap to 0 and
        // start the list again without end.
        if (comma == std::string::npos) comma = text.size();
        items.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return items;
}

} // namespace

const std::vector<SimOptions::Option>& SimOptions::table() {
    // Built on the first call and kept until the program ends, so parse() can hold pointers to its
    // rows.
    static const std::vector<Option> options = {
        {"--socket", "PATH",
         "serve usbmuxd's protocol on this Unix socket (default: "
         "$XDG_RUNTIME_DIR/quorvi/sim-usbmuxd.sock)",
         [](SimOptions& o, const std::string& v) -> sys::Result<void> {
             // "--socket=" arrives here as an empty value. It is refused because an empty
             // socketPath already means the default path.
             if (v.empty()) return sys::Failure("--socket needs a path");
             o.socketPath = v;
             return {};
         }},
        {"--phone", "NAME[:SERIAL]", "a phone plugged in from the start (repeatable)",
         [](SimOptions& o, const std::string& v) -> sys::Result<void> {
             auto phone = parsePhone(v);
             if (!phone) return sys::Failure("--phone needs NAME or NAME:SERIAL, not \"" + v + "\"");
             o.phones.push_back(*phone);
             return {};
         }},
        {"--codec", "h264|hevc", "the phone applications' video codec (default h264)",
         [](SimOptions& o, const std::string& v) -> sys::Result<void> {
             if (v == "h264")
                 o.phoneApp.codec = TestPatternEncoder::Codec::h264;
             else if (v == "hevc")
                 o.phoneApp.codec = TestPatternEncoder::Codec::hevc;
             else
                 return sys::Failure("--codec needs h264 or hevc, not \"" + v + "\"");
             return {};
         }},
        {"--size", "WxH", "the size the applications encode at first (default 640x360)",
         [](SimOptions& o, const std::string& v) -> sys::Result<void> {
             int w = 0, h = 0;
             // w and h are only there for the check; the camera options keep the size as text.
             if (!SimCamera::parseResolution(v, w, h))
                 return sys::Failure("--size needs even WIDTHxHEIGHT within 16..8192");
             o.phoneApp.camera.resolution = v;
             return {};
         }},
        {"--fps", "N", "the frame rate the applications encode at first (default 30)",
         [](SimOptions& o, const std::string& v) -> sys::Result<void> {
             auto n = phoneAppNumber(v, 1, 240);
             if (!n) return sys::Failure("--fps needs 1..240");
             // Converting the parsed number back to text normalises it: "030" is stored as "30".
             o.phoneApp.camera.frameRate = std::to_string(*n);
             return {};
         }},
        {"--lenses", "N", "how many back lenses the camera offers, 1 to 3 (default 3)",
         [](SimOptions& o, const std::string& v) -> sys::Result<void> {
             auto n = phoneAppNumber(v, 1, 3);
             if (!n) return sys::Failure("--lenses needs 1..3");
             // The range check bounds the value well inside int, so this cast loses nothing. The
             // same holds for the int casts in the rows below.
             o.phoneApp.camera.backLenses = static_cast<int>(*n);
             return {};
         }},
        {"--resolutions", "WxH,...", "the capture sizes the camera offers; empty: none listed",
         [](SimOptions& o, const std::string& v) -> sys::Result<void> {
             // For "--resolutions=" the list is empty, the loop has nothing to refuse and the
             // empty list is stored.
             auto items = commaList(v);
             for (const auto& item : items) {
                 int w = 0, h = 0;
                 if (!SimCamera::parseResolution(item, w, h))
                     return sys::Failure(
                         "--resolutions needs even WIDTHxHEIGHT items within 16..8192, not \"" + item + "\"");
             }
             o.phoneApp.camera.resolutions = items;
             return {};
         }},
        {"--frame-rates", "N,...", "the frame rates the camera offers; empty: none listed",
         [](SimOptions& o, const std::string& v) -> sys::Result<void> {
             auto items = commaList(v);
             for (const auto& item : items)
                 if (!phoneAppNumber(item, 1, 240))
                     return sys::Failure("--frame-rates needs items within 1..240, not \"" + item + "\"");
             o.phoneApp.camera.frameRates = items;
             return {};
         }},
        {"--keyframe-interval", "N",
         "frames between key frames; 0 = only the first and requested ones (default 60)",
         [](SimOptions& o, const std::string& v) -> sys::Result<void> {
             auto n = phoneAppNumber(v, 0, 100000);
             if (!n) return sys::Failure("--keyframe-interval needs a count");
             o.phoneApp.keyframeInterval = static_cast<int>(*n);
             return {};
         }},
        {"--content", "KIND",
         "what the camera shows: simple (flat bars, default), detailed (moving texture) or camera "
         "(fine detail, motion and fresh noise in every picture, coded at a phone's bit rate)",
         [](SimOptions& o, const std::string& v) -> sys::Result<void> {
             using Content = TestPatternPicture::Content;
             if (v == "simple") o.phoneApp.content = Content::simple;
             else if (v == "detailed") o.phoneApp.content = Content::detailed;
             else if (v == "camera") o.phoneApp.content = Content::camera;
             else return sys::Failure("--content needs simple, detailed or camera, not \"" + v + "\"");
             return {};
         }},
        {"--bitrate", "KBPS",
         "the encoder's bit rate in kbit/s (default for camera content: a phone's, 10000 at 1080p30 "
         "and 35000 at 2160p60; other content: a fixed quantiser)",
         [](SimOptions& o, const std::string& v) -> sys::Result<void> {
             // SimPhoneApp reads a bit rate of 0 as "not set", so the lower bound also keeps a
             // given rate distinct from that.
             auto n = phoneAppNumber(v, 100, 400000);
             if (!n) return sys::Failure("--bitrate needs 100..400000 kbit/s");
             o.phoneApp.bitrateKbps = static_cast<int>(*n);
             return {};
         }},
        {"--wavefront", "on|off", "HEVC wavefront rows (default on)",
         [](SimOptions& o, const std::string& v) -> sys::Result<void> {
             if (v != "on" && v != "off") return sys::Failure("--wavefront needs on or off");
             o.phoneApp.wavefront = v == "on";
             return {};
         }},
        {"--slices", "N", "slices per picture, 1 to 16 (default 1)",
         [](SimOptions& o, const std::string& v) -> sys::Result<void> {
             auto n = phoneAppNumber(v, 1, 16);
             if (!n) return sys::Failure("--slices needs 1..16");
             o.phoneApp.slices = static_cast<int>(*n);
             return {};
         }},
        {"--replay", "N",
         "encodes N frames once and sends them over and over, for rates too high to encode live",
         [](SimOptions& o, const std::string& v) -> sys::Result<void> {
             auto n = phoneAppNumber(v, 1, 3600);
             if (!n) return sys::Failure("--replay needs 1..3600 frames");
             o.phoneApp.replayFrames = static_cast<int>(*n);
             return {};
         }},
        {"--replay-file", "FILE",
         "sends the H.264 or HEVC elementary stream in FILE (as --codec says) over and over",
         [](SimOptions& o, const std::string& v) -> sys::Result<void> {
             if (v.empty()) return sys::Failure("--replay-file needs a file");
             // Opens the file only to report a wrong path early; the temporary stream closes again
             // at once. The content is not examined here, because a later --codec can still change
             // how it must be read. SimPhoneApp loads it with the final codec, and prefers it to
             // --replay when both are given.
             if (!std::ifstream(v, std::ios::binary)) return sys::Failure("--replay-file: cannot open " + v);
             o.phoneApp.replayFile = v;
             return {};
         }},
        {"--frame-times", "FILE",
         "writes a line per video frame sent: phone, frame number, host clock (ns) when its write began",
         [](SimOptions& o, const std::string& v) -> sys::Result<void> {
             if (v.empty()) return sys::Failure("--frame-times needs a file");
             o.frameTimesPath = v;
             return {};
         }},
        {"--app-closed", nullptr, "the phone applications start closed (Connect refused, Number 3)",
         [](SimOptions& o, const std::string&) -> sys::Result<void> {
             // Flags are called with an empty value, which they ignore.
             o.phoneApp.listening = false;
             return {};
         }},
        {"--app-idle", nullptr, "the applications send no video, only a ping every second",
         [](SimOptions& o, const std::string&) -> sys::Result<void> {
             o.phoneApp.video = false;
             return {};
         }},
        {"--app-silent", nullptr, "the applications accept connections and never send a byte",
         [](SimOptions& o, const std::string&) -> sys::Result<void> {
             o.phoneApp.silent = true;
             return {};
         }},
        {"--app-not-reading", nullptr, "the applications leave commands unread",
         [](SimOptions& o, const std::string&) -> sys::Result<void> {
             o.phoneApp.readsCommands = false;
             return {};
         }},
        {"--corrupt-every", "N", "garbage bytes before every N-th video frame",
         [](SimOptions& o, const std::string& v) -> sys::Result<void> {
             auto n = phoneAppNumber(v, 1, 1000000);
             if (!n) return sys::Failure("--corrupt-every needs a positive count");
             o.phoneApp.corruptEvery = static_cast<int>(*n);
             return {};
         }},
        {"--corrupt-bytes", "N", "how many garbage bytes --corrupt-every sends (default 3)",
         [](SimOptions& o, const std::string& v) -> sys::Result<void> {
             auto n = phoneAppNumber(v, 1, 1 << 20);
             if (!n) return sys::Failure("--corrupt-bytes needs a positive count");
             o.phoneApp.corruptBytes = static_cast<int>(*n);
             return {};
         }},
        {"--implausible-every", "N", "a header announcing 16,777,217 bytes before every N-th video frame",
         [](SimOptions& o, const std::string& v) -> sys::Result<void> {
             auto n = phoneAppNumber(v, 1, 1000000);
             if (!n) return sys::Failure("--implausible-every needs a positive count");
             o.phoneApp.implausibleEvery = static_cast<int>(*n);
             return {};
         }},
        {"--drop-after", "MS", "the applications end each connection after MS milliseconds",
         [](SimOptions& o, const std::string& v) -> sys::Result<void> {
             // The upper bound is 24 hours in milliseconds.
             auto n = phoneAppNumber(v, 1, 86400000);
             if (!n) return sys::Failure("--drop-after needs milliseconds");
             o.phoneApp.dropAfter = std::chrono::milliseconds(*n);
             return {};
         }},
        {"--restart-every", "MS", "the applications restart every MS milliseconds",
         [](SimOptions& o, const std::string& v) -> sys::Result<void> {
             // A value above zero is what turns the periodic restart on in
             // SimPhoneApp::runControl(), hence the lower bound of 1.
             auto n = phoneAppNumber(v, 1, 86400000);
             if (!n) return sys::Failure("--restart-every needs milliseconds");
             o.phoneApp.restartEvery = std::chrono::milliseconds(*n);
             return {};
         }},
        {"--restart-downtime", "MS", "how long a restarting application stays closed (default 1000)",
         [](SimOptions& o, const std::string& v) -> sys::Result<void> {
             // Zero is allowed here: the application still closes its connections, but listens
             // again as soon as its control thread runs.
             auto n = phoneAppNumber(v, 0, 86400000);
             if (!n) return sys::Failure("--restart-downtime needs milliseconds");
             o.phoneApp.restartDowntime = std::chrono::milliseconds(*n);
             return {};
         }},
        {"--help", nullptr, "show this text",
         [](SimOptions& o, const std::string&) -> sys::
                                                   Result<void> {
                                                       // Parsing goes on after this, so a wrong option
                                                       // later in the line still makes the whole parse
                                                       // fail.
                                                       o.showHelp = true;
                                                       return {};
                                                   }},
    };
    return options;
}

std::optional<SimOptions::PhonePlan> SimOptions::parsePhone(const std::string& text) {
    PhonePlan plan;
    // The last colon splits, so a name may contain colons itself: "A:B:12" is the name "A:B" with
    // the serial "12". Without a colon, substr(0, npos) takes the whole text as the name.
    size_t colon = text.rfind(':');
    plan.name = text.substr(0, colon);
    if (colon != std::string::npos) {
        plan.serial = text.substr(colon + 1);
        // "NAME:" is refused instead of being read as a name alone, since an empty serial in the
        // plan means one derived from the name.
        if (plan.serial.empty()) return std::nullopt;
    }
    if (plan.name.empty()) return std::nullopt;
    return plan;
}

sys::Result<SimOptions> SimOptions::parse(const std::vector<std::string>& args) {
    SimOptions result;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> inlineValue;
        // Only the first '=' separates, so "--socket=/tmp/a=b" gives the value "/tmp/a=b". An
        // argument that does not begin with "--" is left whole and appears unchanged in the
        // unknown-option error.
        if (size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            inlineValue = name.substr(eq + 1);
            name.resize(eq);
        }
        // Names must match a row exactly; abbreviations are not recognised.
        const Option* option = nullptr;
        for (const auto& o : table())
            if (name == o.name) option = &o;
        if (!option) {
            return sys::Failure("unknown option \"" + args[i] + "\"");
        }
        std::string value;
        if (option->valueName) {
            // The optional tells "--resolutions=", which gives an empty value, from
            // "--resolutions", which takes the next argument.
            if (inlineValue) {
                value = *inlineValue;
            } else if (i + 1 < args.size()) {
                // Consumes the next argument whatever it looks like: "--phone --help" adds a phone
                // named "--help" and does not ask for the help text.
                value = args[++i];
            } else {
                return sys::Failure(name + " needs " + option->valueName);
            }
        } else if (inlineValue) {
            // Reached even for "--help=", because an empty inline value still counts as given.
            return sys::Failure(name + " takes no value");
        }
        if (auto applied = option->apply(result, value); !applied) {
            return sys::Failure(applied.error());
        }
    }
    return result;
}

sys::Result<SimOptions> SimOptions::parse(int argc, char** argv) {
    std::vector<std::string> args;
    // Starts at 1 to leave out the program name.
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    return parse(args);
}

std::string SimOptions::usage() {
    std::string text =
        "usage: quorvi-sim [options]\n"
        "Plays usbmuxd for simulated phones; commands are read on stdin (\"help\" lists them).\n";
    for (const auto& o : table()) {
        std::string head = std::string("  ") + o.name + (o.valueName ? std::string(" ") + o.valueName : "");
        // Pads short heads so that the help texts line up: "  --fps N" has 9 characters and grows
        // to 28. The size test matters because resize() would cut a head that is already longer.
        if (head.size() < 28) head.resize(28, ' ');
        text += head + " " + o.help + "\n";
    }
    return text;
}

sys::Result<std::string> SimOptions::defaultSocketPath() {
    // parse() leaves socketPath empty and does not call this, so parsing alone creates no folder.
    auto folder = sys::RuntimeDir::subfolder("quorvi");
    if (!folder) return sys::Failure(folder.error());
    return (*folder / "sim-usbmuxd.sock").string();
}

} // namespace qv::sim
