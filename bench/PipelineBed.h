#pragma once

#include "platform/sys/ChildProcess.h"
#include "platform/sys/Result.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace qv::bench {

// The whole pipeline in a temporary home, for the end-to-end benchmarks: the phone
// simulator playing one phone or several (logging when each frame's write began), the signed Quorvi.app
// copied into an Applications folder and started from there, and the camera extension it
// activates. Everything is stopped, the extension included, and the home removed when the
// bed goes away. One thread.
class PipelineBed {
public:
    struct Options {
        std::string phone = "Bench iPhone";
        std::string size = "1920x1080";
        int fps = 60;
        std::string codec = "h264";
        // Frames the simulator encodes once and replays (0: encodes live). A 2-core machine
        // cannot encode 1080p at 60 fps beside the rest of the pipeline.
        int replayFrames = 120;
        // An H.264 or HEVC elementary stream (of `codec`) the simulator replays instead.
        std::string replayFile;
        // More arguments for the simulator (--content camera, --bitrate …).
        std::vector<std::string> simulatorArguments;
        // Phones plugged in; with more than one, `phone` is followed by " 1", " 2", …
        int phones = 1;
        // More variables for every program the bed starts (a PipeWire daemon's, say).
        std::vector<std::pair<std::string, std::string>> environment;
    };

    PipelineBed() = default;
    ~PipelineBed();
    PipelineBed(const PipelineBed&) = delete;
    PipelineBed& operator=(const PipelineBed&) = delete;

    // Starts the simulator and the application and waits until the application feeds every
    // phone's camera. Fails with the reason (and the logs' tails) otherwise.
    sys::Result<void> start(const Options& options);

    // The camera of the first phone, or of phone `index` (from 0).
    std::string cameraName(int index = 0) const { return "Quorvi \u2013 " + phoneName(index); }
    std::string phoneName(int index = 0) const;
    std::filesystem::path cameraSocket() const { return dir_ / "runtime/quorvi/camera.sock"; }
    std::filesystem::path frameTimesPath() const { return dir_ / "frame-times.tsv"; }
    std::string appLog() const { return readFile(dir_ / "app.log"); }

    int appPid() const { return app_ ? app_->pid() : -1; }
    // The running extension's pid (not its supervisor's), from the extension manager's file.
    std::optional<int> extensionPid() const;

    // Starts a tool of the build (quorvi-camera-view …) in the bed's environment, its output
    // in <home>/<log> (<name>.log when empty).
    sys::Result<sys::ChildProcess> startTool(const std::string& name, std::vector<std::string> args,
                                             const std::string& log = {});
    std::string toolLog(const std::string& log) const { return readFile(dir_ / log); }

    // A pipeline benchmark's command line. It takes what scripts/bench gives every benchmark
    // program (--benchmark_filter=REGEX picks cases by name, --benchmark_list_tests lists
    // them instead of running them; Google Benchmark's other --benchmark_ flags are left to its
    // own programs) and --seconds N.
    struct Arguments {
        std::optional<std::regex> filter;
        bool listOnly = false;
        std::optional<double> seconds;
        // Whether the case called `name` runs; when listing, prints its name if it would.
        bool runs(const std::string& name) const;
    };
    // The arguments, or what is wrong with one of them.
    static sys::Result<Arguments> parseArguments(int argc, char** argv);
    // parseArguments for a main(): on a bad argument prints why and how it is called, under
    // `program`'s name, and gives nullopt (exit with 2).
    static std::optional<Arguments> arguments(const char* program, int argc, char** argv);

    // Resident set size of a process in KiB, from /proc.
    static std::optional<long> residentKiB(int pid);
    // CPU time all threads of a process have run so far, those that ended included, in
    // seconds (the process's CPU-time clock: nanoseconds, not clock ticks); 0 when unreadable.
    static double cpuSeconds(int pid);
    // CPU time of each of its threads now running, in seconds, summed by thread name.
    static std::map<std::string, double> threadCpuSeconds(int pid);
    // Whether `text` turns up in the file within the timeout.
    bool waitForLog(const std::filesystem::path& file, const std::string& text, std::chrono::seconds timeout) const;

private:
    static std::string readFile(const std::filesystem::path& file);
    std::vector<std::pair<std::string, std::string>> environment() const;
    // Starts a program in the bed's environment, its output in <home>/<log>.
    sys::Result<sys::ChildProcess> spawn(const std::vector<std::string>& argv, const std::string& log);
    std::string tail(const std::filesystem::path& file) const;
    void stop();

    Options options_;
    std::filesystem::path dir_;
    std::optional<sys::ChildProcess> sim_;
    std::optional<sys::ChildProcess> app_;
};

} // namespace qv::bench
