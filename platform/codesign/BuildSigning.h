#pragma once

#include "platform/codesign/PublicKey.h"

#include <optional>
#include <string>

namespace qv::codesign {

// The signing settings this program was built with (CMake cache variables QUORVI_TEAM_ID and
// QUORVI_ANCHOR_PUBLIC_KEY). A build configured with neither uses a development anchor and
// team generated once for its build tree (see cmake/QuorviSigning.cmake).
class BuildSigning {
public:
    // The developer team identifier that signs this system's bundles: ten characters.
    static std::string teamIdentifier();
    // The trusted anchor key; empty only if the build was given a malformed key, in which
    // case no certificate is trusted.
    static std::optional<PublicKey> anchor();
};

} // namespace qv::codesign
