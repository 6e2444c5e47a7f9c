/*
 * Accepts a certificate when at least one of the held anchor keys issued it; a build without an
 * anchor gets an empty list, which trusts nothing.
 */
#include "platform/codesign/TrustSettings.h"

#include "platform/codesign/BuildSigning.h"

namespace qv::codesign {

TrustSettings TrustSettings::build() {
    std::vector<PublicKey> anchors;
    if (auto anchor = BuildSigning::anchor()) anchors.push_back(*anchor);
    return TrustSettings(std::move(anchors));
}

bool TrustSettings::trusts(const Certificate& certificate) const {
    for (const auto& anchor : anchors_)
        if (certificate.isIssuedBy(anchor)) return true;
    return false;
}

} // namespace qv::codesign
