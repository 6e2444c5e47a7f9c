/*
 * Turns an InstallError into the text for the user: the kind picks the sentence around detail, and
 * folder is used for copyFailed.
 */
#include "installer/InstallError.h"

namespace qv::installer {

std::string InstallError::description() const {
    switch (kind) {
    case Kind::sourceMissing:
        return "Quorvi.app was not found next to this installer.\n\nExpected:\n" + detail +
               "\n\nKeep both in the folder the archive was unpacked into and try again.";
    case Kind::copyFailed:
        return "Could not copy Quorvi.app to " + folder + ".\n\n" + detail;
    case Kind::verifyFailed:
        return "Install copy verification failed.\n\n" + detail;
    case Kind::launchFailed:
        return "Quorvi was installed but failed to launch.\n\n" + detail +
               "\n\nOpen it from the applications menu.";
    case Kind::payload:
    case Kind::other:
        return detail;
    }
    // Reached for a kind value that no case names; the switch has no default, so compilers can
    // warn about a forgotten one.
    return detail;
}

} // namespace qv::installer
