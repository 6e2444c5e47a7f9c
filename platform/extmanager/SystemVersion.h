#pragma once

namespace qv::extmanager {

// The operating-system major version the program's platform behaviour follows (the
// settings pages and texts that differ between system releases). This platform presents
// itself as release 15; tests set another.
class SystemVersion {
public:
    static constexpr int kDefaultMajorVersion = 15;

    // Any thread.
    static int majorVersion();
    // For tests in the same process: overrides the value (0 restores the default).
    static void setMajorVersionForTesting(int major);
};

} // namespace qv::extmanager
