/*
 * Decides whether a running process is one of the expected signed programs, and says in words why
 * not. open pins the pid with a pidfd, and refusal then runs its checks in order and stops at the
 * first that fails. The returned text is the whole verdict: empty means accepted, anything else is
 * the reason, already prefixed with the pid. No state is kept between calls.
 */
#include "platform/codesign/SignedProcess.h"

#include "platform/codesign/BuildSigning.h"
#include "platform/codesign/CodeSignFlags.h"
#include "platform/codesign/GuestCode.h"
#include "platform/codesign/Requirement.h"

#include <algorithm>

namespace qv::codesign {

namespace {

// Serves the refusal text only: the names a and b give "a or b". An empty list matches no
// identifier, so it is shown as "(none)" instead of leaving the sentence unfinished.
std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names)
        text += (text.empty() ? "" : " or ") + name;
    return text.empty() ? "(none)" : text;
}

std::string statusText(const CodeSignStatus& status) {
    std::string text =
        status.message().empty() ? "status " + std::to_string(status.code()) : status.message();
    for (const auto& line : status.details())
        text += "; " + line;
    return text;
}

} // namespace

std::string SignedProcess::refusal(pid_t pid, const sys::PidFd& pidfd,
                                   const std::vector<std::string>& identifiers, const TrustSettings& trust,
                                   const std::string& team) {
    const std::string who = "pid " + std::to_string(pid) + ": ";
    auto code = GuestCode::forProcess(pid, pidfd.get());
    if (!code) return who + statusText(code.error());
    auto information = code->signingInformation(trust);
    if (!information) return who + code->executablePath().string() + ": " + statusText(information.error());
    if (std::find(identifiers.begin(), identifiers.end(), information->identifier) == identifiers.end())
        return who + "identifier " + information->identifier + " is not " + joined(identifiers);
    constexpr SecCSFlags flags = kSecCSCheckAllArchitectures | kSecCSCheckNestedCode | kSecCSStrictValidate;
    // Several identifiers may be acceptable but the requirement takes one, so it is built from the
    // identifier just found in the list; that match therefore has to come first.
    const auto requirement = Requirement::anchorIdentifierTeam(information->identifier, team);
    if (const CodeSignStatus status = code->checkValidity(flags, &requirement, trust); !status.ok())
        return who + code->executablePath().string() + ": " + statusText(status);
    if (!pidfd.alive()) return who + "the process has ended";
    return {};
}

sys::Result<sys::PidFd> SignedProcess::open(pid_t pid, const std::vector<std::string>& identifiers,
                                            const TrustSettings& trust, const std::string& team) {
    auto pidfd = sys::PidFd::open(pid);
    if (!pidfd) return sys::Failure("pid " + std::to_string(pid) + ": " + pidfd.error());
    if (std::string why = refusal(pid, *pidfd, identifiers, trust, team); !why.empty())
        return sys::Failure(why);
    return std::move(*pidfd);
}

} // namespace qv::codesign
