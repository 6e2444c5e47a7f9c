/*
 * Reads text lines from a descriptor on a thread of its own, looks up the first word in a table of
 * handlers and prints what the handler returns. readLoop() cuts the input into lines, execute()
 * runs one line through split() and the table, and an eventfd lets stop() end a poll that would
 * otherwise wait for input. commandsLock_ guards the table, so commands can be added while the
 * reader runs.
 */
#include "tools/quorvi-sim/SimConsole.h"

#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace qv::sim {

SimConsole::SimConsole(int inputFd, std::FILE* output)
    : inputFd_(inputFd), output_(output), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

SimConsole::~SimConsole() {
    stop();
}

void SimConsole::addCommand(const std::string& name, const std::string& usage, Handler handler) {
    std::lock_guard<std::mutex> guard(commandsLock_);
    commands_[name] = Command{usage, std::move(handler)};
}

void SimConsole::start() {
    if (reader_.joinable()) return;
    reader_ = std::thread([this] { readLoop(); });
}

void SimConsole::stop() {
    if (!reader_.joinable()) return;
    uint64_t one = 1;
    // poll() in readLoop() has no timeout, so this write is what wakes it; without it join() would
    // wait until input arrived or ended.
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
    reader_.join();
}

std::optional<std::vector<std::string>> SimConsole::split(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false, quoted = false;
    for (char c : line) {
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else {
                word += c;
            }
        } else if (c == '"') {
            // A quote may open inside a word, and it sets inWord even with nothing between the
            // quotes: ab"c d" gives the one word abc d, and "" gives an empty word.
            quoted = inWord = true;
        } else if (c == ' ' || c == '\t' || c == '\r') {
            if (inWord) words.push_back(std::move(word));
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (quoted) return std::nullopt;
    if (inWord) words.push_back(std::move(word));
    return words;
}

std::string SimConsole::execute(const std::string& line) {
    auto words = split(line);
    if (!words) return "error: unterminated quote";
    if (words->empty()) return {};
    const std::string name = words->front();
    if (name == "help") return help();
    Handler handler;
    {
        std::lock_guard<std::mutex> guard(commandsLock_);
        auto it = commands_.find(name);
        if (it == commands_.end()) return "error: unknown command \"" + name + "\" (try \"help\")";
        // The handler is copied so that it runs without the lock; one that calls addCommand()
        // would otherwise block on a mutex its own thread holds.
        handler = it->second.handler;
    }
    words->erase(words->begin());
    return handler(*words);
}

std::string SimConsole::help() const {
    std::lock_guard<std::mutex> guard(commandsLock_);
    std::string text = "commands:";
    for (const auto& [name, command] : commands_)
        text += "\n  " + command.usage;
    text += "\n  help";
    return text;
}

void SimConsole::readLoop() {
    std::string pending;
    char buffer[4096];
    for (;;) {
        pollfd p[2] = {{inputFd_, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        int ready = ::poll(p, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        // The wake descriptor is checked before the input, so stop() wins over lines not yet read.
        if (ready < 0 || p[1].revents) return;
        ssize_t n = ::read(inputFd_, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return; // end of input
        pending.append(buffer, static_cast<size_t>(n));
        size_t newline;
        // One read may bring several lines or part of one; the unfinished rest stays in pending
        // for the next read.
        while ((newline = pending.find('\n')) != std::string::npos) {
            std::string reply = execute(pending.substr(0, newline));
            pending.erase(0, newline + 1);
            if (!reply.empty()) {
                std::fprintf(output_, "%s\n", reply.c_str());
                std::fflush(output_);
            }
        }
    }
}

} // namespace qv::sim
