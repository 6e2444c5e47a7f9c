/*
 * Runs a private pipewire and wireplumber out of one folder and inspects them through command-line
 * clients. The constructor lays out the folders and configuration, environment() points programs
 * at them, and start() launches the daemon, polls until it answers, then launches the session
 * manager. Queries such as dump() and readWithGStreamer() go through run(), which starts a child,
 * waits up to a timeout and collects its lines. start() and the destructor both call stop().
 */
#include "tests/support/PipeWireDaemon.h"

#include "tests/support/Eventually.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <regex>
#include <unistd.h>

namespace qv::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// WirePlumber 0.4 without a session bus: only what needs no bus, and no hardware monitors.
// The files sort after the tables they change are defined (50-*) and before 90-enable-all.lua.
constexpr const char* kMainConfig = R"(default_access.properties["enable-flatpak-portal"] = false
alsa_monitor.properties["alsa.reserve"] = false
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
)";
constexpr const char* kBluetoothConfig = "bluez_monitor.enabled = false\n";

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // program is started to read it.
    std::ofstream(path) << text;
}

} // namespace

bool PipeWireDaemon::available() {
    // These are the same fixed paths the other methods launch, so a copy elsewhere on PATH does
    // not count.
    for (const char* p : {"/usr/bin/pipewire", "/usr/bin/wireplumber", "/usr/bin/pw-cli", "/usr/bin/pw-dump",
                          "/usr/bin/gst-launch-1.0"})
        if (::access(p, X_OK) != 0) return false;
    return true;
}

PipeWireDaemon::PipeWireDaemon(fs::path folder) : folder_(std::move(folder)) {
    for (const char* d : {"runtime", "config", "state"}) {
        fs::create_directories(folder_ / d);
        // Sets exactly 0700 whatever the umask, as the XDG rules ask of a runtime folder.
        fs::permissions(folder_ / d, fs::perms::owner_all, fs::perm_options::replace);
    }
    write(folder_ / "config/wireplumber/main.lua.d/80-quorvi-test.lua", kMainConfig);
    write(folder_ / "config/wireplumber/bluetooth.lua.d/80-quorvi-test.lua", kBluetoothConfig);
}

PipeWireDaemon::~PipeWireDaemon() { stop(); }

std::map<std::string, std::string> PipeWireDaemon::environment() const {
    const std::string runtime = (folder_ / "runtime").string();
    return {{"XDG_RUNTIME_DIR", runtime},
            {"PIPEWIRE_RUNTIME_DIR", runtime},
            {"PIPEWIRE_REMOTE", "pipewire-0"},
            {"XDG_CONFIG_HOME", (folder_ / "config").string()},
            {"XDG_STATE_HOME", (folder_ / "state").string()},
            {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
            {"DISABLE_RTKIT", "1"},
            {"PIPEWIRE_LOG_SYSTEMD", "false"},
            {"WIREPLUMBER_LOG_SYSTEMD", "false"},
            {"JOURNAL_STREAM", ""}};
}

PipeWireDaemon::Run PipeWireDaemon::run(const std::string& program, const std::vector<std::string>& args,
                                        std::chrono::milliseconds timeout) const {
    ChildProgram child(program, args, environment());
    Run out;
    auto status = child.waitForExit(timeout);
    // A time-out gives -1, and the lines printed so far are still returned.
    out.status = status ? *status : -1;
    out.lines = child.lines();
    return out;
}

bool PipeWireDaemon::ready() const { return run("/usr/bin/pw-cli", {"info", "0"}, 5s).status == 0; }

bool PipeWireDaemon::start(bool sessionManager, std::chrono::milliseconds timeout) {
    // Ends an earlier pair first, so two daemons never compete for the same socket in this folder.
    stop();
    pipewire_ = std::make_unique<ChildProgram>("/usr/bin/pipewire", std::vector<std::string>{}, environment());
    // On failure pipewire_ stays set, so transcript() can still show what the daemon printed. The
    // timeout applies to each of the two waits separately: with 10 s, both together may take about
    // 20 s.
    if (!eventually([&] { return ready(); }, timeout, 50ms)) return false;
    if (!sessionManager) return true;
    wireplumber_ = std::make_unique<ChildProgram>("/usr/bin/wireplumber", std::vector<std::string>{}, environment());
    // WirePlumber is up once its own client is listed.
    return eventually(
        [&] {
            auto text = dump();
            return text && text->find("\"application.name\": \"WirePlumber\"") != std::string::npos;
        },
        timeout, 100ms);
}

void PipeWireDaemon::stop() {
    // The session manager is a client of the daemon, so it goes first and does not see its
    // connection drop. The loop holds pointers to the members so that reset() clears them, which
    // makes running() false.
    for (auto* program : {&wireplumber_, &pipewire_}) {
        if (!*program) continue;
        (*program)->signal(SIGTERM);
        if (!(*program)->waitForExit(3s)) {
            (*program)->signal(SIGKILL);
            (*program)->waitForExit(3s);
        }
        program->reset();
    }
}

std::optional<std::string> PipeWireDaemon::dump() const {
    auto r = run("/usr/bin/pw-dump", {}, 10s);
    // A failed or timed-out run yields nothing rather than a partial JSON text.
    if (r.status != 0) return std::nullopt;
    std::string text;
    for (const auto& l : r.lines)
        text += l + "\n";
    return text;
}

std::vector<std::map<std::string, std::string>> PipeWireDaemon::nodesDescribed(const std::string& description) const {
    std::vector<std::map<std::string, std::string>> out;
    auto text = dump();
    if (!text) return out;
    // With exceptions turned off, malformed text gives a discarded value, which is not an array
    // and so leads to the empty result below.
    auto json = nlohmann::json::parse(*text, nullptr, false);
    if (!json.is_array()) return out;
    for (const auto& object : json) {
        if (object.value("type", "") != "PipeWire:Interface:Node") continue;
        const auto info = object.find("info");
        if (info == object.end() || !info->contains("props")) continue;
        const auto& props = (*info)["props"];
        if (!props.is_object() || props.value("node.description", "") != description) continue;
        std::map<std::string, std::string> p;
        // Strings are stored without quotes and other values as their JSON text, so the number 30
        // becomes "30" and true becomes "true".
        for (auto it = props.begin(); it != props.end(); ++it)
            p[it.key()] = it->is_string() ? it->get<std::string>() : it->dump();
        out.push_back(std::move(p));
    }
    return out;
}

PipeWireDaemon::Run PipeWireDaemon::readWithGStreamer(const std::string& node, const std::string& caps, int buffers,
                                                      const fs::path& file, std::chrono::milliseconds timeout) const {
    // num-buffers makes the source end the stream after that many buffers, which lets
    // gst-launch-1.0 exit by itself. If fewer arrive, the run lasts until the timeout and its
    // status is -1.
    return run("/usr/bin/gst-launch-1.0",
               {"pipewiresrc", "target-object=" + node, "num-buffers=" + std::to_string(buffers), "!", caps, "!",
                "filesink", "location=" + file.string()},
               timeout);
}

double PipeWireDaemon::executionSeconds(const Run& run) {
    static const std::regex ended(R"(Execution ended after (\d+):(\d+):(\d+\.\d+))");
    for (const auto& l : run.lines) {
        std::smatch m;
        // For example, 0:01:02.500000000 gives 0 * 3600 + 1 * 60 + 2.5 = 62.5.
        if (std::regex_search(l, m, ended)) return std::stod(m[1]) * 3600 + std::stod(m[2]) * 60 + std::stod(m[3]);
    }
    return -1;
}

// Read this before stop(), which drops both programs and leaves nothing to report.
std::string PipeWireDaemon::transcript() const {
    std::string out;
    if (pipewire_) out += "pipewire:\n" + pipewire_->transcript();
    if (wireplumber_) out += "wireplumber:\n" + wireplumber_->transcript();
    return out;
}

} // namespace qv::test
