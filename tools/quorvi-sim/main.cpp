// quorvi-sim: simulated phones behind a simulated usbmuxd, for running Quorvi without a
// phone. Prints the USBMUXD_SOCKET_ADDRESS value to use and runs until SIGINT or SIGTERM
// (or "quit" on stdin).
#include "tools/quorvi-sim/SimConsole.h"
#include "tools/quorvi-sim/SimLockdown.h"
#include "tools/quorvi-sim/SimLockdownCommands.h"
#include "tools/quorvi-sim/SimOptions.h"
#include "tools/quorvi-sim/SimPhoneAppCommands.h"
#include "tools/quorvi-sim/SimPhoneApps.h"
#include "tools/quorvi-sim/SimUsbmuxd.h"
#include "tools/quorvi-sim/SimUsbmuxdCommands.h"

#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <unistd.h>

using namespace qv::sim;

// Runs the simulator from option parsing to an orderly stop. Options are settled first, then the
// lockdown and phone app services are registered with the daemon, the daemon starts on its socket,
// and the planned phones are attached. Console commands act on these same objects while the main
// thread sleeps in sigwait. Exit status is 2 for bad options, 1 when setup fails, and 0 after help
// or a normal stop.
int main(int argc, char** argv) {
    auto options = SimOptions::parse(argc, argv);
    if (!options) {
        std::fprintf(stderr, "quorvi-sim: %s\n%s", options.error().c_str(), SimOptions::usage().c_str());
        return 2;
    }
    if (options->showHelp) {
        std::printf("%s", SimOptions::usage().c_str());
        return 0;
    }
    std::string socketPath = options->socketPath;
    if (socketPath.empty()) {
        auto fallback = SimOptions::defaultSocketPath();
        if (!fallback) {
            std::fprintf(stderr, "quorvi-sim: %s\n", fallback.error().c_str());
            return 1;
        }
        socketPath = *fallback;
    }

    if (!options->frameTimesPath.empty()) {
        auto frameTimes = FrameTimeLog::create(options->frameTimesPath);
        if (!frameTimes) {
            std::fprintf(stderr, "quorvi-sim: %s\n", frameTimes.error().c_str());
            return 1;
        }
        // Must be set before phoneApps is constructed below, since that constructor is handed
        // options->phoneApp.
        options->phoneApp.frameTimes = std::move(frameTimes).value();
    }

    // Signals are taken by sigwait below; every thread started from here on blocks them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // A blocked signal stays pending, so a SIGINT that arrives during startup is picked up by
    // sigwait instead of killing the process midway.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    SimLockdown lockdown;                      // outlives the daemon, whose threads serve it
    SimPhoneApps phoneApps(options->phoneApp); // likewise
    SimUsbmuxd daemon;
    lockdown.registerWith(daemon);
    phoneApps.registerWith(daemon);
    if (auto started = daemon.start(socketPath); !started) {
        std::fprintf(stderr, "quorvi-sim: %s\n", started.error().c_str());
        return 1;
    }
    for (const auto& plan : options->phones)
        daemon.attach(plan.name, plan.serial);

    SimConsole console;
    SimUsbmuxdCommands::install(console, daemon);
    SimLockdownCommands::install(console, lockdown);
    SimPhoneAppCommands::install(console, phoneApps);
    // SIGTERM is blocked, so this only wakes sigwait, and the shutdown runs on the main thread
    // rather than inside a console command.
    console.addCommand("quit", "quit", [](const std::vector<std::string>&) {
        ::kill(::getpid(), SIGTERM);
        return std::string("quitting");
    });

    std::printf("USBMUXD_SOCKET_ADDRESS=%s\n", daemon.socketAddress().c_str());
    // Stdout is usually fully buffered when piped, so without the flush a parent process could
    // wait forever for the address.
    std::fflush(stdout);
    console.start();

    int received = 0;
    sigwait(&signals, &received);
    // The console goes first because its commands use the daemon and the services.
    console.stop();
    daemon.stop();
    phoneApps.stop();
    return 0;
}
