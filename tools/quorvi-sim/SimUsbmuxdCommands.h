#pragma once

#include "tools/quorvi-sim/SimConsole.h"
#include "tools/quorvi-sim/SimUsbmuxd.h"

namespace qv::sim {

// The console commands that plug phones in and out of the simulated daemon:
//   attach NAME [SERIAL]           a USB phone
//   attach-network NAME [SERIAL]   a phone attached over the network (the Mac ignores it)
//   detach NAME
//   phones                         one line per phone: DeviceID, serial, connection, name
class SimUsbmuxdCommands {
public:
    // The daemon must outlive the console's use of the commands.
    static void install(SimConsole& console, SimUsbmuxd& daemon);
};

} // namespace qv::sim
