/*
 * Registers the console commands that attach, detach and list the daemon's phones. Both attach
 * commands share one handler maker and differ only in the connection type passed to it.
 */
#include "tools/quorvi-sim/SimUsbmuxdCommands.h"

namespace qv::sim {

namespace {

std::string describe(const SimUsbmuxd::Phone& p) {
    return "DeviceID=" + std::to_string(p.deviceID) + " serial=" + p.serial +
           " connection=" + p.connectionType + " name=\"" + p.name + "\"";
}

SimConsole::Handler attachHandler(SimUsbmuxd& daemon, std::string connectionType) {
    // connectionType is captured by value because the handler outlives this call; the daemon is
    // held by reference.
    return [&daemon, connectionType](const std::vector<std::string>& args) -> std::string {
        if (args.empty() || args.size() > 2) return "error: needs NAME [SERIAL]";
        // A missing SERIAL is passed on as empty, which makes the daemon derive one from the name.
        auto phone = daemon.attach(args[0], args.size() > 1 ? args[1] : std::string(), connectionType);
        return "attached " + describe(phone);
    };
}

} // namespace

void SimUsbmuxdCommands::install(SimConsole& console, SimUsbmuxd& daemon) {
    console.addCommand("attach", "attach NAME [SERIAL]", attachHandler(daemon, "USB"));
    console.addCommand("attach-network", "attach-network NAME [SERIAL]", attachHandler(daemon, "Network"));
    console.addCommand("detach", "detach NAME",
                       [&daemon](const std::vector<std::string>& args) -> std::string {
                           if (args.size() != 1) return "error: needs NAME";
                           // Looked up first so that its details can still be printed once it is
                           // gone. Detaching by id then removes this very phone even if others
                           // share its name, and fails if it was detached in between.
                           auto phone = daemon.phone(args[0]);
                           if (!phone || !daemon.detachID(phone->deviceID))
                               return "error: no phone named \"" + args[0] + "\"";
                           return "detached " + describe(*phone);
                       });
    console.addCommand("phones", "phones", [&daemon](const std::vector<std::string>&) -> std::string {
        auto phones = daemon.phones();
        if (phones.empty()) return "no phones";
        std::string text;
        for (const auto& p : phones)
            text += (text.empty() ? "" : "\n") + describe(p);
        return text;
    });
}

} // namespace qv::sim
