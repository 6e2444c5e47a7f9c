#pragma once

#include "tools/quorvi-sim/SimConsole.h"
#include "tools/quorvi-sim/SimPhoneApps.h"

namespace qv::sim {

// The console command that drives the phone applications' faults. NAME picks the phone;
// without it the command applies to every application (and, for open/close, silent and
// reading, to those made later):
//   app open [NAME]              listens on port 2347 again
//   app close [NAME]             not listening: the daemon refuses Connect with Number 3
//   app silent on|off [NAME]     sends nothing at all while on
//   app reading on|off [NAME]    leaves commands unread while off
//   app drop [NAME]              ends the open connections
//   app restart MS [NAME]        drops the connections and stays closed for MS milliseconds
//   app garbage N [NAME]         N garbage bytes before the next frame
//   app implausible [NAME]       a frame header announcing 16,777,217 bytes before the next frame
//   app status [NAME]            the camera's status object and the counters
class SimPhoneAppCommands {
public:
    // The applications must outlive the console's use of the command.
    static void install(SimConsole& console, SimPhoneApps& apps);
};

} // namespace qv::sim
