#pragma once

#include "platform/io/UniqueFd.h"

#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qv::sim {

// The simulator's control interface: one command per line on an input descriptor (stdin in
// the program), words separated by spaces, "double quotes" around a word with spaces. Each
// command's reply is written to the output, one or more lines. Parts of the simulator add
// their own commands.
//
// Commands run on the console's own thread, one at a time.
class SimConsole {
public:
    // Returns the reply; a failure's reply begins "error: ".
    using Handler = std::function<std::string(const std::vector<std::string>& args)>;

    explicit SimConsole(int inputFd = 0, std::FILE* output = stdout);
    ~SimConsole(); // stop()
    SimConsole(const SimConsole&) = delete;
    SimConsole& operator=(const SimConsole&) = delete;

    // `usage` is shown by "help", e.g. "attach NAME [SERIAL]".
    void addCommand(const std::string& name, const std::string& usage, Handler handler);

    // Starts reading lines; the end of the input stops reading (the program goes on).
    void start();
    // Stops reading and waits for the command in progress.
    void stop();

    // Runs one line and returns its reply (empty for a blank line).
    std::string execute(const std::string& line);

    // Splits a line into words (see above); nothing for an unterminated quote.
    static std::optional<std::vector<std::string>> split(const std::string& line);

private:
    struct Command {
        std::string usage;
        Handler handler;
    };

    void readLoop();
    std::string help() const;

    int inputFd_;
    std::FILE* output_;
    io::UniqueFd wake_;
    mutable std::mutex commandsLock_;
    std::map<std::string, Command> commands_;
    std::thread reader_;
};

} // namespace qv::sim
