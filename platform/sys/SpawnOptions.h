#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::sys {

// How ProcessSpawner starts a program.
struct SpawnOptions {
    // Where one of the child's output streams goes.
    struct Output {
        enum class Kind { inherit, file, discard };
        Kind kind = Kind::inherit;
        std::filesystem::path path; // for Kind::file: created 0644 if missing, appended to

        static Output inherit() { return {}; }
        static Output toFile(std::filesystem::path p) { return {Kind::file, std::move(p)}; }
        static Output discard() { return {Kind::discard, {}}; }
    };

    // Variables added to (or replacing those of) this process's environment.
    std::vector<std::pair<std::string, std::string>> environment;
    // Variables removed from the child's environment.
    std::vector<std::string> unsetEnvironment;
    // In a session of its own (setsid), standard input from /dev/null, not terminated when
    // its ChildProcess is destroyed: it outlives this process.
    bool detached = false;
    Output standardOutput;
    Output standardError;
    std::optional<std::filesystem::path> workingDirectory;
};

} // namespace qv::sys
