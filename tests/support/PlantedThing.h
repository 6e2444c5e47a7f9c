#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace qv::test {

// What another program of the user may leave where this program keeps a file: a FIFO nobody
// writes (a plain open blocks on it for good), a symbolic link to a file of the user's that
// must not be written (`victim`), a dangling link, a directory with something in it.
struct PlantedThing {
    std::string name;
    std::function<void(const std::filesystem::path& at, const std::filesystem::path& victim)> plant;

    static std::vector<PlantedThing> all() {
        return {
            {"a FIFO", [](const auto& at, const auto&) { ::mkfifo(at.c_str(), 0600); }},
            {"a link to a victim", [](const auto& at, const auto& victim) { std::filesystem::create_symlink(victim, at); }},
            {"a dangling link",
             [](const auto& at, const auto& victim) { std::filesystem::create_symlink(victim.string() + ".none", at); }},
            {"a directory",
             [](const auto& at, const auto&) {
                 std::filesystem::create_directory(at);
                 std::ofstream(at / "inside") << "x";
             }},
        };
    }
};

// The victim a planted link points to: a file outside the program's folders, with known text.
inline std::filesystem::path makeVictim(const std::filesystem::path& folder) {
    const auto victim = folder / "victim.txt";
    std::ofstream(victim) << "the user's own file\n";
    return victim;
}

inline std::string contentsOf(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs `work` on another thread and says whether it ended within `limit` (a call blocked on a
// FIFO never does; the thread is then left behind, the FIFO opened for writing to free it).
template <class F>
bool endsWithin(std::chrono::milliseconds limit, F work, const std::filesystem::path& fifoToFree = {}) {
    auto done = std::async(std::launch::async, std::move(work));
    if (done.wait_for(limit) == std::future_status::ready) return true;
    if (!fifoToFree.empty()) {
        std::ofstream free(fifoToFree); // unblocks a reader
    }
    done.wait();
    return false;
}

} // namespace qv::test
