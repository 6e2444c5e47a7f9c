/*
 * Hands out the signing settings fixed at build time; the anchor's hex is parsed anew on each
 * call.
 */
#include "platform/codesign/BuildSigning.h"

#include "CodeSigningBuildSettings.h"

namespace qv::codesign {

std::string BuildSigning::teamIdentifier() {
    return QUORVI_TEAM_ID;
}

std::optional<PublicKey> BuildSigning::anchor() {
    return PublicKey::fromHex(QUORVI_ANCHOR_PUBLIC_KEY);
}

} // namespace qv::codesign
