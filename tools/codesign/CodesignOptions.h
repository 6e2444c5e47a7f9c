#pragma once

#include "platform/sys/Result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qv::codesign::tool {

// The command line of quorvi-codesign, read the way /usr/bin/codesign reads its own:
//
//   quorvi-codesign -s|--sign IDENTITY-FILE [-i|--identifier ID] [-f|--force] [--deep] [-v] BUNDLE...
//   quorvi-codesign -v|--verify [--strict] [--deep] [--all-architectures] [-R REQUIREMENT] [-v...] BUNDLE...
//   quorvi-codesign -d|--display [-v] BUNDLE...
//   quorvi-codesign --make-dev-identity DIR --team TEAMID
//
// A lone -v means --verify; further -v (or --verbose[=N]) raise the verbosity. REQUIREMENT
// is "=" followed by the requirement text, or the path of a file holding it. Short flags
// without values may be grouped ("-vvv", "-fv").
struct CodesignOptions {
    enum class Mode { sign, verify, display, makeDevIdentity };

    Mode mode = Mode::verify;
    int verbosity = 0;
    std::filesystem::path identityFile;
    std::optional<std::string> identifier;
    bool force = false;
    bool deep = false;
    std::optional<std::string> requirement; // as given, "=text" or a path
    std::filesystem::path devIdentityDir;
    std::string team;
    std::vector<std::filesystem::path> bundles;

    // -h or --help: show the usage and do nothing else.
    struct ShowHelp {};
    using Command = std::variant<CodesignOptions, ShowHelp>;

    // What to do: run with these options, or show the help; fails with the usage error to
    // print.
    static sys::Result<Command> parse(const std::vector<std::string>& args);
    static const char* usage();
};

} // namespace qv::codesign::tool
