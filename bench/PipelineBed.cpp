/*
 * Builds a throwaway home under /tmp and runs the simulator and the application in it as separate
 * processes, so that a benchmark can measure them from outside. Every child goes through one spawn
 * helper, which gives it an environment pointing into that folder and sends its output to a log
 * file there; startup progress is judged by searching those logs. The folder therefore has to
 * exist before the first child starts and is removed last. The command-line parsing and the /proc
 * and CPU-clock readers are static, use none of this state and work without a started bed.
 */
#include "bench/PipelineBed.h"

#include "platform/sys/ProcessSpawner.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string_view>
#include <thread>
#include <time.h>

namespace qv::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

PipelineBed::~PipelineBed() { stop(); }

// A failure at any step returns at once and leaves what was already made in place; the
// destructor's stop() takes it down, because dir_ is set as soon as the folder exists.
sys::Result<void> PipelineBed::start(const Options& options) {
    // Stored first because phoneName() and environment(), both used below, read options_ and not
    // the parameter.
    options_ = options;
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/quorvi-bench-XXXXXX";
    if (!mkdtemp(pattern)) return sys::Failure("cannot make a temporary folder");
    dir_ = pattern;
    std::error_code ec;
    fs::create_directories(dir_ / "runtime", ec);
    fs::permissions(dir_ / "runtime", fs::perms::owner_all, fs::perm_options::replace, ec);
    fs::create_directories(dir_ / "Applications", ec);
    fs::copy(fs::path(QUORVI_BUILD_DIR) / "Quorvi.app", dir_ / "Applications/Quorvi.app",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) return sys::Failure("cannot copy the built Quorvi.app: " + ec.message());

    std::vector<std::string> simArgs{std::string(QUORVI_BIN_DIR) + "/quorvi-sim", "--socket",
                                     (dir_ / "usbmuxd.sock").string()};
    // Zero or a negative count still gives one phone; the wait at the end of this method uses the
    // same minimum. The index closes the identifier, so that each phone gets its own.
    for (int i = 0; i < std::max(1, options.phones); ++i) {
        simArgs.push_back("--phone");
        simArgs.push_back(phoneName(i) + ":00008030-0000BE4C000" + std::to_string(i));
    }
    for (const std::string& a : {std::string("--size"), options.size, std::string("--fps"),
                                 std::to_string(options.fps), std::string("--codec"), options.codec,
                                 std::string("--frame-times"), frameTimesPath().string()})
        simArgs.push_back(a);
    // A replay file wins over a frame count. With no file and a count of 0, neither flag is
    // passed.
    if (!options.replayFile.empty()) {
        simArgs.push_back("--replay-file");
        simArgs.push_back(options.replayFile);
    } else if (options.replayFrames > 0) {
        simArgs.push_back("--replay");
        simArgs.push_back(std::to_string(options.replayFrames));
    }
    simArgs.insert(simArgs.end(), options.simulatorArguments.begin(), options.simulatorArguments.end());
    auto sim = spawn(simArgs, "sim.log");
    if (!sim) return sys::Failure(sim.error());
    sim_ = std::move(*sim);
    // The application is started only after this line shows up, as its environment already names
    // the simulator's socket.
    if (!waitForLog(dir_ / "sim.log", "USBMUXD_SOCKET_ADDRESS=", 10s))
        return sys::Failure("the phone simulator did not start:\n" + tail(dir_ / "sim.log"));
    auto app = spawn({(dir_ / "Applications/Quorvi.app/Contents/MacOS/QuorviMac").string()}, "app.log");
    if (!app) return sys::Failure(app.error());
    app_ = std::move(*app);
    // One line per phone writer (named after the phone's provisional name, not this one).
    const auto deadline = std::chrono::steady_clock::now() + 120s; // 4K recordings take a while
    // Recounts from the start of the log on each poll, so no position has to be kept between
    // calls. It counts lines, not distinct phones: with three phones the loop below ends at the
    // third occurrence.
    auto connected = [&] {
        const std::string log = readFile(dir_ / "app.log");
        int n = 0;
        for (size_t at = log.find("connected to camera extension sink"); at != std::string::npos;
             at = log.find("connected to camera extension sink", at + 1))
            ++n;
        return n;
    };
    while (connected() < std::max(1, options.phones)) {
        if (std::chrono::steady_clock::now() > deadline)
            return sys::Failure("the application did not reach the camera extension:\n" +
                                tail(dir_ / "app.log"));
        std::this_thread::sleep_for(50ms);
    }
    return {};
}

// With two phones, index 0 gives "Bench iPhone 1" and index 1 "Bench iPhone 2"; a single phone
// keeps its plain name whatever the index.
std::string PipelineBed::phoneName(int index) const {
    return options_.phones > 1 ? options_.phone + " " + std::to_string(index + 1) : options_.phone;
}

std::vector<std::pair<std::string, std::string>> PipelineBed::environment() const {
    std::vector<std::pair<std::string, std::string>> variables{
            {"USBMUXD_SOCKET_ADDRESS", "UNIX:" + (dir_ / "usbmuxd.sock").string()},
            {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
            {"XDG_CONFIG_HOME", (dir_ / "config").string()},
            {"XDG_DATA_HOME", (dir_ / "data").string()},
            {"QUORVI_APPLICATIONS_DIR", (dir_ / "Applications").string()},
            {"QT_QPA_PLATFORM", "offscreen"}};
    variables.insert(variables.end(), options_.environment.begin(), options_.environment.end());
    return variables;
}

sys::Result<sys::ChildProcess> PipelineBed::startTool(const std::string& name, std::vector<std::string> args,
                                                      const std::string& log) {
    args.insert(args.begin(), std::string(QUORVI_BIN_DIR) + "/" + name);
    return spawn(args, log.empty() ? name + ".log" : log);
}

sys::Result<sys::ChildProcess> PipelineBed::spawn(const std::vector<std::string>& argv,
                                                  const std::string& log) {
    sys::SpawnOptions so;
    so.environment = environment();
    so.standardOutput = so.standardError = sys::SpawnOptions::Output::toFile(dir_ / log);
    return sys::ProcessSpawner::spawn(argv, so);
}

// The file holds two numbers, the supervisor's pid and then the extension's. A missing file, a
// lone first number or a second one that is not positive all give nullopt.
std::optional<int> PipelineBed::extensionPid() const {
    std::ifstream in(dir_ / "runtime/quorvi/sysext/com.lantrel.QuorviMac.Extension.pid");
    int supervisor = 0, extension = 0;
    if (!(in >> supervisor >> extension) || extension <= 0) return std::nullopt;
    return extension;
}

// The filter is searched for anywhere in the name, so "camera" picks
// "PipelineLatency/camera_H264_1080p60". Listing prints the name but returns false, so a caller
// has to ask about every case before it acts on listOnly.
bool PipelineBed::Arguments::runs(const std::string& name) const {
    const bool picked = !filter || std::regex_search(name, *filter);
    if (picked && listOnly) std::printf("%s\n", name.c_str());
    return picked && !listOnly;
}

sys::Result<PipelineBed::Arguments> PipelineBed::parseArguments(int argc, char** argv) {
    Arguments parsed;
    // Matches only "flag=value": "--seconds=5" gives "5", "--seconds=" an empty value, and
    // "--secondsX=5" nothing, as the character after the flag is not '='. The size test comes
    // first and keeps that index in range.
    const auto valueOf = [](std::string_view arg, std::string_view flag) -> std::optional<std::string_view> {
        if (arg.size() > flag.size() && arg.substr(0, flag.size()) == flag && arg[flag.size()] == '=')
            return arg.substr(flag.size() + 1);
        return std::nullopt;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // The two known --benchmark_ flags must be tested before the general prefix further down,
        // which would swallow them.
        if (auto regex = valueOf(arg, "--benchmark_filter")) {
            try {
                parsed.filter.emplace(std::string(*regex));
            } catch (const std::regex_error&) {
                return sys::Failure("--benchmark_filter: not a regular expression: " + std::string(*regex));
            }
        } else if (arg == "--benchmark_list_tests") {
            parsed.listOnly = true;
        } else if (auto list = valueOf(arg, "--benchmark_list_tests")) {
            if (*list != "true" && *list != "false" && *list != "1" && *list != "0")
                return sys::Failure("--benchmark_list_tests: true or false, not " + std::string(*list));
            parsed.listOnly = *list == "true" || *list == "1";
        } else if (arg.rfind("--benchmark_", 0) == 0) {
            // Google Benchmark's own (repetitions, output format …): nothing here repeats a case.
        } else if (auto given = valueOf(arg, "--seconds"); given || arg == "--seconds") {
            // Both "--seconds=5" and "--seconds 5" are taken; the second form consumes the next
            // argument, so there has to be one.
            if (!given && i + 1 >= argc) return sys::Failure("--seconds needs a number of seconds");
            const std::string value(given ? *given : std::string_view(argv[++i]));
            char* end = nullptr;
            const double seconds = std::strtod(value.c_str(), &end);
            // A leftover character rejects input such as "5s". Writing !(seconds > 0) also turns
            // away NaN, which strtod accepts and which would pass a "<= 0" test; the upper bound
            // stops infinity.
            if (value.empty() || *end != '\0' || !(seconds > 0) || seconds > 86400)
                return sys::Failure("--seconds: a number of seconds above 0 (at most a day), not " + value);
            parsed.seconds = seconds;
        } else {
            return sys::Failure("unknown argument " + std::string(arg));
        }
    }
    return parsed;
}

std::optional<PipelineBed::Arguments> PipelineBed::arguments(const char* program, int argc, char** argv) {
    auto parsed = parseArguments(argc, argv);
    if (parsed) return std::move(parsed).value();
    std::fprintf(stderr, "%s: %s\nusage: %s [--seconds N] [--benchmark_filter=REGEX] [--benchmark_list_tests]\n",
                 program, parsed.error().c_str(), program);
    return std::nullopt;
}

// A line such as "VmRSS:   51200 kB" gives 51200: strtol starts after the six-character label,
// skips the blanks and stops before the unit. No such file or line gives nullopt.
std::optional<long> PipelineBed::residentKiB(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return std::nullopt;
}

// A running total, so a load figure is the difference of two calls divided by the wall time
// between them.
double PipelineBed::cpuSeconds(int pid) {
    clockid_t clock{};
    timespec t{};
    if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &t) != 0) return 0;
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The first field of schedstat is the thread's time on a CPU in nanoseconds. A thread that ends
// between the listing and the read yields no number and is left out, so totals by name can shrink
// from one call to the next.
std::map<std::string, double> PipelineBed::threadCpuSeconds(int pid) {
    std::map<std::string, double> byName;
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::string name = readFile(task.path() / "comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        std::ifstream in(task.path() / "schedstat");
        unsigned long long nanos = 0;
        if (in >> nanos) byName[name] += double(nanos) / 1e9;
    }
    return byName;
}

// Searches the whole file each time, so text written before the call counts too. A file that does
// not exist yet reads as empty and is simply tried again.
bool PipelineBed::waitForLog(const fs::path& file, const std::string& text, std::chrono::seconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (readFile(file).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

std::string PipelineBed::readFile(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Keeps the last 4000 bytes, so that an error message stays readable; the first line may be cut.
std::string PipelineBed::tail(const fs::path& file) const {
    const std::string all = readFile(file);
    return all.size() > 4000 ? all.substr(all.size() - 4000) : all;
}

// The pid file lies inside the folder, so it is read before the folder is removed. Clearing dir_
// at the end makes a further call return at once.
void PipelineBed::stop() {
    if (dir_.empty()) return;
    app_.reset(); // SIGTERM, then SIGKILL after half a second
    // The extension outlives the application, as an installed one does: end its supervisor.
    std::ifstream in(dir_ / "runtime/quorvi/sysext/com.lantrel.QuorviMac.Extension.pid");
    int supervisor = 0;
    // The check for a positive pid matters: kill() with 0 or a negative number signals whole
    // process groups, the benchmark's own among them.
    if (in >> supervisor && supervisor > 0) ::kill(supervisor, SIGTERM);
    sim_.reset();
    // Setting this variable to any value, even an empty one, keeps the folder and its logs for
    // inspection.
    if (!std::getenv("QUORVI_BENCH_KEEP")) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    dir_.clear();
}

} // namespace qv::bench
