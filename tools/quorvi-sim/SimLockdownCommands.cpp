/*
 * Turns the words of a console line into a call on SimLockdown and a reply that names the
 * resulting fault. The handler checks the argument count first, then treats default apart from the
 * real fault names, because it removes a setting where they store one.
 */
#include "tools/quorvi-sim/SimLockdownCommands.h"

namespace qv::sim {

void SimLockdownCommands::install(SimConsole& console, SimLockdown& lockdown) {
    console.addCommand("lockdown", "lockdown none|empty-value|oversize-length|silence|garbage|default [NAME]",
                       [&lockdown](const std::vector<std::string>& args) -> std::string {
                           if (args.empty() || args.size() > 2) return "error: needs FAULT [NAME]";
                           if (args[0] == "default") {
                               if (args.size() != 2) return "error: default needs NAME";
                               lockdown.setFault(args[1], std::nullopt);
                               // Asked anew, since the phone now follows the common fault: with
                               // silence set for all, the reply ends in silence.
                               return "lockdown fault for \"" + args[1] +
                                      "\": " + SimLockdown::faultName(lockdown.faultFor(args[1]));
                           }
                           const std::optional<SimLockdown::Fault> fault = SimLockdown::faultNamed(args[0]);
                           if (!fault) return "error: unknown lockdown fault \"" + args[0] + "\"";
                           if (args.size() == 2) {
                               lockdown.setFault(args[1], *fault);
                               return "lockdown fault for \"" + args[1] + "\": " + args[0];
                           }
                           lockdown.setFault(*fault);
                           return "lockdown fault: " + args[0];
                       });
}

} // namespace qv::sim
