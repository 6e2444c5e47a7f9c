/*
 * Answers with the default release unless an atomic override above zero is set; zero and negative
 * settings both restore the default.
 */
#include "platform/extmanager/SystemVersion.h"

#include <atomic>

namespace qv::extmanager {

namespace {
std::atomic<int> overrideMajor{0};
}

int SystemVersion::majorVersion() {
    const int major = overrideMajor.load();
    return major > 0 ? major : kDefaultMajorVersion;
}

void SystemVersion::setMajorVersionForTesting(int major) {
    overrideMajor.store(major > 0 ? major : 0);
}

} // namespace qv::extmanager
