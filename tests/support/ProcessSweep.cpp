/*
 * Finds processes by scanning /proc for an environment entry and ends them in rounds. Each round
 * lists the matches, sends SIGTERM to them all, waits, and kills those that remain; the next round
 * scans afresh to catch newcomers.
 */
#include "tests/support/ProcessSweep.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>
#include <vector>

#include <unistd.h>

namespace qv::test {

namespace {

namespace fs = std::filesystem;

// Live processes (not this one) whose environment holds `entry`. Zombies have an empty
// environment file, so the ended children a test has not reaped yet are not listed.
std::vector<pid_t> carrying(const std::string& entry) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::end(it); it.increment(ec)) {
        const std::string name = it->path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = pid_t(std::stol(name));
        if (pid == ::getpid()) continue;
        std::ifstream in(it->path() / "environ", std::ios::binary);
        // A file that cannot be read gives an empty string, so that process is passed over.
        const std::string environ{std::istreambuf_iterator<char>(in), {}};
        size_t start = 0;
        while (start < environ.size()) {
            size_t end = environ.find('\0', start);
            if (end == std::string::npos) end = environ.size();
            // Entries are separated by NUL and must match in full: in "A=1\0B=2\0", "B=2" is found
            // at 4 to 7, while "B=20" would not match it.
            if (environ.compare(start, end - start, entry) == 0) {
                found.push_back(pid);
                break;
            }
            start = end + 1;
        }
    }
    return found;
}

// Looks for the entry again as well as the pid, so an unrelated process that has since taken the
// number does not count.
bool alive(pid_t pid, const std::string& entry) {
    for (pid_t p : carrying(entry))
        if (p == pid) return true;
    return false;
}

} // namespace

int ProcessSweep::endAllWith(const std::string& entry, std::chrono::milliseconds grace) {
    std::set<pid_t> ended;
    // Ten rounds at most, so processes that keep respawning cannot hold the test forever.
    for (int round = 0; round < 10; ++round) {
        const auto found = carrying(entry);
        if (found.empty()) break;
        for (pid_t pid : found)
            ::kill(pid, SIGTERM);
        // The whole round shares one deadline: three stubborn processes with a grace of 3 s wait
        // about 3 s together, not 9.
        const auto deadline = std::chrono::steady_clock::now() + grace;
        for (pid_t pid : found) {
            while (alive(pid, entry) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (alive(pid, entry)) ::kill(pid, SIGKILL);
            ended.insert(pid);
        }
    }
    return int(ended.size());
}

} // namespace qv::test
