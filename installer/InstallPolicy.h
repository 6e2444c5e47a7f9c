#pragma once

#include "installer/PayloadError.h"
#include "platform/codesign/TrustSettings.h"
#include "platform/sys/Result.h"

#include <filesystem>
#include <optional>
#include <string>

namespace qv::installer {

// Who may replace an installed Quorvi.app, as a phone accepts updates only from the signer of
// what it runs: over an installed copy, only a payload signed under the installed copy's own
// anchor (its Info.plist's QVAnchorPublicKey, and the installed copy must verify under it) and
// team; over nothing, one signed under this installer's anchor and team. And no lower
// version (CFBundleShortVersionString, then CFBundleVersion, compared number by number)
// unless a downgrade is allowed. Synchronous; any thread.
class InstallPolicy {
public:
    struct Version {
        std::string shortVersion; // "0.1.0"
        std::string build;        // "1"
    };

    // The policy for installing at `dest`. untrusted when the installed copy there does not
    // verify under its own signer (then only removing it first helps).
    static sys::Result<InstallPolicy, PayloadError> forDestination(const std::filesystem::path& dest,
                                                                   bool allowDowngrade);

    // Success, untrusted "<bundle>: not signed by the signer of the installed Quorvi (team
    // <team>): <why>", or downgrade.
    sys::Result<void, PayloadError> check(const std::filesystem::path& bundle) const;

    // The bundle's CFBundleShortVersionString and CFBundleVersion, when it has them as texts.
    static std::optional<Version> versionOf(const std::filesystem::path& bundle);
    // <0, 0, >0 as a is lower, equal, higher than b.
    static int compare(const Version& a, const Version& b);
    static std::string describe(const Version& version); // "0.1.0 (build 1)"

    const std::string& team() const { return team_; }
    const std::optional<Version>& installedVersion() const { return installed_; }

private:
    InstallPolicy(codesign::TrustSettings trust, std::string team, std::optional<Version> installed,
                  bool allowDowngrade)
        : trust_(std::move(trust)), team_(std::move(team)), installed_(std::move(installed)),
          allowDowngrade_(allowDowngrade) {}

    codesign::TrustSettings trust_;
    std::string team_;
    std::optional<Version> installed_;
    bool allowDowngrade_;
};

} // namespace qv::installer
