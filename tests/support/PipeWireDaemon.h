#pragma once

#include "tests/support/ChildProgram.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::test {

// A private PipeWire daemon and WirePlumber session manager for one test, in a folder of its
// own (runtime, configuration and state folders), with no desktop session or bus: WirePlumber's
// portal, ALSA, BlueZ and camera-hardware parts are switched off by configuration files that
// sort before its own "90-enable-all.lua". Both are ended by pid when the object goes.
//
// Clients reach it with environment() (every program the test starts must get it).
class PipeWireDaemon {
public:
    // Whether pipewire, wireplumber, pw-cli, pw-dump and gst-launch-1.0 are installed.
    static bool available();

    explicit PipeWireDaemon(std::filesystem::path folder);
    ~PipeWireDaemon();
    PipeWireDaemon(const PipeWireDaemon&) = delete;
    PipeWireDaemon& operator=(const PipeWireDaemon&) = delete;

    // Starts both (or only the daemon); true once `pw-cli info 0` answers and WirePlumber is
    // connected. Nodes are listed without a session manager; readers need one to be linked.
    bool start(bool sessionManager = true, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Ends both (SIGTERM, then SIGKILL) and waits for them.
    void stop();
    bool running() const { return pipewire_ != nullptr; }
    pid_t pipewirePid() const { return pipewire_ ? pipewire_->pid() : -1; }

    std::map<std::string, std::string> environment() const;

    // The daemon's objects, as `pw-dump` prints them (a JSON array), or nothing.
    std::optional<std::string> dump() const;
    // The properties ("info.props") of the nodes whose node.description is `description`.
    std::vector<std::map<std::string, std::string>> nodesDescribed(const std::string& description) const;

    // Runs a program to its end with this daemon's environment; its exit status and output.
    struct Run {
        int status = -1;
        std::vector<std::string> lines;
    };
    Run run(const std::string& program, const std::vector<std::string>& args,
            std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

    // gst-launch-1.0 pipewiresrc target-object=NODE num-buffers=N ! CAPS ! filesink: the raw
    // pictures go to `file`. Its output ends with "Execution ended after H:MM:SS.nnnnnnnnn".
    Run readWithGStreamer(const std::string& node, const std::string& caps, int buffers,
                          const std::filesystem::path& file,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // The time gst-launch-1.0 reported for its run, in seconds (-1 when absent).
    static double executionSeconds(const Run& run);

    std::string transcript() const;

private:
    bool ready() const;

    const std::filesystem::path folder_;
    std::unique_ptr<ChildProgram> pipewire_;
    std::unique_ptr<ChildProgram> wireplumber_;
};

} // namespace qv::test
