/*
 * Puts a prefix naming the failed stage before the text; a start error stands without one.
 */
#include "installer/PayloadError.h"

namespace qv::installer {

std::string PayloadError::description() const {
    switch (kind) {
    case Kind::untrusted: return "untrusted payload: " + text;
    case Kind::stageFailed: return "staging failed: " + text;
    case Kind::cannotStart: return text;
    }
    return text;
}

} // namespace qv::installer
