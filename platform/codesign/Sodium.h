#pragma once

namespace qv::codesign {

// libsodium's one-time start-up, done before the first cryptographic call of this module.
class Sodium {
public:
    // Thread-safe; aborts the process if libsodium cannot start (no usable random source),
    // since no signature could then be made or checked safely.
    static void ensureInitialized();
};

} // namespace qv::codesign
