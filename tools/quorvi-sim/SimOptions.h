#pragma once

#include "platform/sys/Result.h"
#include "tools/quorvi-sim/SimPhoneApp.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qv::sim {

// The simulator's command line. Every option is one row of table() in SimOptions.cpp: a
// new option is a new field here and a new row there.
class SimOptions {
public:
    struct PhonePlan {
        std::string name;
        std::string serial; // empty: derived from the name
    };

    std::string socketPath; // empty: defaultSocketPath()
    std::vector<PhonePlan> phones;
    bool showHelp = false;
    std::string frameTimesPath; // empty: no frame-time log
    // Every phone's application on port 2347: codec, size, rate and injected faults.
    SimPhoneApp::Options phoneApp;

    // Parses the arguments after the program name; the error names an unknown option, a
    // missing value or a value the option refuses.
    static sys::Result<SimOptions> parse(const std::vector<std::string>& args);
    static sys::Result<SimOptions> parse(int argc, char** argv);

    static std::string usage();

    // "$XDG_RUNTIME_DIR/quorvi/sim-usbmuxd.sock" (or below /tmp/quorvi-<uid>), its folder
    // created private to the user; the error says why when the folder is unsafe or cannot be
    // made.
    static sys::Result<std::string> defaultSocketPath();

    // "NAME" or "NAME:SERIAL" (split at the last colon).
    static std::optional<PhonePlan> parsePhone(const std::string& text);

private:
    struct Option {
        const char* name;      // with the leading dashes
        const char* valueName; // nullptr for a flag
        const char* help;
        // Applies the value; fails with the error text when the value is refused.
        std::function<sys::Result<void>(SimOptions&, const std::string&)> apply;
    };
    static const std::vector<Option>& table();
};

} // namespace qv::sim
