/*
 * Starts libsodium through a function-local static, so the first caller runs sodium_init and
 * concurrent callers wait for it.
 */
#include "platform/codesign/Sodium.h"

#include <cstdio>
#include <cstdlib>
#include <sodium.h>

namespace qv::codesign {

void Sodium::ensureInitialized() {
    static const bool started = [] {
        if (sodium_init() < 0) {
            std::fputs("libsodium cannot start\n", stderr);
            std::abort();
        }
        return true;
    }();
    (void)started;
}

} // namespace qv::codesign
