/*
 * Turns a payload error into one text by its kind; errorNumber is not part of it.
 */
#include "installer/PayloadError.h"

namespace qv::installer {

std::string PayloadError::description() const {
    switch (kind) {
    case Kind::untrusted:
        return "untrusted payload: " + text;
    case Kind::stageFailed:
        return "staging failed: " + text;
    case Kind::cannotStart:
        return text;
    case Kind::downgrade:
        return "downgrade refused: " + text +
               ". Run the installer with --allow-downgrade to install it anyway.";
    }
    // Reached only if kind holds a value outside the enumerators.
    return text;
}

} // namespace qv::installer
