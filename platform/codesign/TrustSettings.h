#pragma once

#include "platform/codesign/Certificate.h"
#include "platform/codesign/PublicKey.h"

#include <vector>

namespace qv::codesign {

// The anchor keys whose certificates are trusted. The requirement clause "anchor" holds
// for a signature whose certificate one of them issued. Programs use build(); tests make
// their own.
class TrustSettings {
public:
    explicit TrustSettings(std::vector<PublicKey> anchors) : anchors_(std::move(anchors)) {}

    // The anchor this build was configured with (see BuildSigning).
    static TrustSettings build();

    const std::vector<PublicKey>& anchors() const { return anchors_; }
    bool trusts(const Certificate& certificate) const;

private:
    std::vector<PublicKey> anchors_;
};

} // namespace qv::codesign
