/*
 * Clears the process's dumpable flag through prctl and can read it back from the kernel.
 */
#include "platform/sys/ProcessProtection.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/prctl.h>

namespace qv::sys {

// Empty text means the flag was cleared; otherwise the text says why the process stays open. Only
// the exact value "1" opts out.
std::string ProcessProtection::denyAttach() {
    const char* debuggable = std::getenv("QUORVI_DEBUGGABLE");
    if (debuggable && std::strcmp(debuggable, "1") == 0)
        return "QUORVI_DEBUGGABLE=1: this process may be traced and its descriptors taken by other programs of "
               "the user";
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        return std::string("cannot close this process to other programs of the user (PR_SET_DUMPABLE: ") +
               std::strerror(errno) + ")";
    return {};
}

bool ProcessProtection::attachDenied() {
    // A failed call returns -1 and so counts as not denied.
    return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0;
}

} // namespace qv::sys
