/*
 * Decides which signer and version a payload needs, and checks bundles against that.
 * forDestination looks at what is installed, picks the anchor and team, makes the installed copy
 * pass refusal under them and stores its version. check then runs the same refusal on a payload
 * and compares versions. A policy keeps what it read when it was built, so it does not notice a
 * later change at the destination.
 */
#include "installer/InstallPolicy.h"

#include "installer/BundleInfo.h"
#include "installer/PayloadVerifier.h"
#include "platform/codesign/BuildSigning.h"
#include "platform/codesign/CodeSignFlags.h"
#include "platform/codesign/Requirement.h"
#include "platform/codesign/StaticCode.h"
#include "platform/plist/PlistXml.h"

#include <vector>

namespace qv::installer {

namespace fs = std::filesystem;

namespace {

constexpr codesign::SecCSFlags kStrict = codesign::kSecCSCheckNestedCode;

// With code 7, no message and one detail x, this gives "status 7; x (7)".
std::string statusText(const codesign::CodeSignStatus& status) {
    std::string text =
        status.message().empty() ? "status " + std::to_string(status.code()) : status.message();
    for (const auto& line : status.details())
        text += "; " + line;
    return text + " (" + std::to_string(status.code()) + ")";
}

// Why the bundle does not verify under the anchor and team; empty when it does.
std::string refusal(const fs::path& bundle, const codesign::TrustSettings& trust, const std::string& team) {
    auto code = codesign::StaticCode::atPath(bundle);
    if (!code) return "no code object (" + std::to_string(code.error().code()) + ")";
    const auto requirement = codesign::Requirement::anchorIdentifierTeam(PayloadVerifier::kIdentifier, team);
    const auto status = code->checkValidity(kStrict, &requirement, trust);
    return status.ok() ? std::string() : statusText(status);
}

// Each character that is not a digit ends a part, and a part without digits counts as 0: "1.2"
// gives 1 and 2, "1..2" gives 1, 0 and 2, and an empty text gives a single 0.
std::vector<long> numbers(const std::string& text) {
    std::vector<long> parts;
    long value = 0;
    bool any = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            value = value * 10 + (c - '0');
            any = true;
        } else {
            parts.push_back(any ? value : 0);
            value = 0;
            any = false;
        }
    }
    parts.push_back(any ? value : 0);
    return parts;
}

int compareNumbers(const std::string& a, const std::string& b) {
    auto x = numbers(a), y = numbers(b);
    // The shorter list is padded with zeros, so 1.2 equals 1.2.0. Parts compare as numbers, so
    // 0.10 is higher than 0.9.
    const size_t n = std::max(x.size(), y.size());
    x.resize(n, 0);
    y.resize(n, 0);
    for (size_t i = 0; i < n; ++i)
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    return 0;
}

} // namespace

std::optional<InstallPolicy::Version> InstallPolicy::versionOf(const fs::path& bundle) {
    auto info = BundleInfo::read(bundle);
    if (!info) return std::nullopt;
    auto shortVersion = BundleInfo::text(*info, "CFBundleShortVersionString");
    auto build = BundleInfo::text(*info, "CFBundleVersion");
    // One of the two texts is enough; the other becomes empty and compares as 0.
    if (!shortVersion && !build) return std::nullopt;
    return Version{shortVersion.value_or(""), build.value_or("")};
}

int InstallPolicy::compare(const Version& a, const Version& b) {
    // The build decides only between equal short versions: 1.2 with build 1 is higher than 1.1
    // with build 900.
    if (int c = compareNumbers(a.shortVersion, b.shortVersion)) return c;
    return compareNumbers(a.build, b.build);
}

std::string InstallPolicy::describe(const Version& version) {
    if (version.shortVersion.empty()) return "build " + version.build;
    return version.build.empty() ? version.shortVersion
                                 : version.shortVersion + " (build " + version.build + ")";
}

sys::Result<InstallPolicy, PayloadError> InstallPolicy::forDestination(const fs::path& dest,
                                                                       bool allowDowngrade) {
    std::error_code ec;
    // symlink_status looks at the link itself, so even a dangling link at the destination counts
    // as an installed copy and has to verify.
    if (!fs::exists(fs::symlink_status(dest, ec)))
        return InstallPolicy(codesign::TrustSettings::build(), codesign::BuildSigning::teamIdentifier(),
                             std::nullopt, allowDowngrade);
    const auto info = BundleInfo::read(dest);
    auto anchorText = info ? BundleInfo::text(*info, "QVAnchorPublicKey") : std::nullopt;
    auto teamText = info ? BundleInfo::text(*info, "QVTeamIdentifier") : std::nullopt;
    auto anchor = anchorText ? codesign::PublicKey::fromHex(*anchorText) : std::nullopt;
    // A copy from before its Info.plist named its signer: this installer's anchor and team.
    codesign::TrustSettings trust =
        anchor ? codesign::TrustSettings({*anchor}) : codesign::TrustSettings::build();
    // The team comes from the Info.plist only along with a usable anchor, so a team named there is
    // never paired with this installer's own anchor.
    const std::string team = anchor && teamText ? *teamText : codesign::BuildSigning::teamIdentifier();
    if (std::string why = refusal(dest, trust, team); !why.empty())
        return sys::Failure(PayloadError::untrusted("the installed " + dest.string() +
                                                    " does not verify under its own signer (" + why +
                                                    "); remove it first (Install Quorvi.app --uninstall)"));
    return InstallPolicy(std::move(trust), team, versionOf(dest), allowDowngrade);
}

sys::Result<void, PayloadError> InstallPolicy::check(const fs::path& bundle) const {
    if (std::string why = refusal(bundle, trust_, team_); !why.empty())
        return sys::Failure(PayloadError::untrusted(
            bundle.filename().string() + ": not signed by the signer of " +
            (installed_ ? "the installed Quorvi" : "this installer") + " (team " + team_ + "): " + why));
    if (!installed_ || allowDowngrade_) return {};
    const auto version = versionOf(bundle);
    // An equal version passes, so the same release can be installed again.
    if (version && compare(*version, *installed_) < 0)
        return sys::Failure(PayloadError::downgrade("the installed Quorvi is " + describe(*installed_) +
                                                    ", this one " + describe(*version)));
    return {};
}

} // namespace qv::installer
