#pragma once

#include "tools/quorvi-sim/SimConsole.h"
#include "tools/quorvi-sim/SimLockdown.h"

namespace qv::sim {

// The console command that sets the lockdown service's faults:
//   lockdown FAULT [NAME]   FAULT is none, empty-value, oversize-length, silence or garbage;
//                           with NAME only for the phones of that name (set it before
//                           attaching the phone to affect its first look-up); "lockdown
//                           default NAME" returns that phone to the common fault
class SimLockdownCommands {
public:
    // The lockdown must outlive the console's use of the command.
    static void install(SimConsole& console, SimLockdown& lockdown);
};

} // namespace qv::sim
