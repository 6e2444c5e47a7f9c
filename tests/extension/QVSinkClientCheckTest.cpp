/*
 * Checks the decision whether a client may feed the sink stream. A usable signing identifier
 * reported by the platform is compared with the application's own and settles the matter; without
 * one, the client's pid goes to a lookup function that returns the code signature or the step that
 * failed. The lookup is passed to the constructor, so most tests replace it with a canned answer
 * and one runs it against real processes. Each decision tested here against a log line is expected
 * to write that line once, so wording and outcome are checked together.
 */
#include "extension/QVSinkClientCheck.h"

#include "platform/log/MemorySink.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace qv::ext {
namespace {

using Signature = QVSinkClientCheck::Signature;
using Failure = QVSinkClientCheck::LookupFailure;
using Lookup = QVSinkClientCheck::SignatureResult;

const std::string kApp = "com.lantrel.QuorviMac";
const std::string kTeam = "TEAMID1234";

// The default pid is the one that appears in the expected log lines below, so the two have to
// change together.
camera::CMIOExtensionClient client(std::optional<std::string> signingID, int32_t pid = 4242) {
    return camera::CMIOExtensionClient("client-1", pid, std::move(signingID));
}

TEST(QVSinkClientCheck, AReportedSigningIdentifierDecidesWithoutLookingAtTheCode) {
    int lookups = 0;
    // The stub would vouch for anybody, so the refusals below can come only from the reported
    // identifier, and the counter shows that the stub was not even asked.
    QVSinkClientCheck check(kApp, kTeam, [&](int32_t) -> Lookup {
        ++lookups;
        return Signature{kApp, kTeam};
    });
    log::MemorySink sink;
    EXPECT_TRUE(check.sinkClientAllowed(client(kApp)));
    // The match is exact: neither a longer identifier with the application's as its prefix nor one
    // that differs in case is accepted. An Apple identifier is refused too when it is merely
    // reported; the table in the next test accepts one only from a looked-up signature.
    EXPECT_FALSE(check.sinkClientAllowed(client(kApp + ".Helper")));
    EXPECT_FALSE(check.sinkClientAllowed(client("com.lantrel.quorvimac")));
    EXPECT_FALSE(check.sinkClientAllowed(client("com.apple.Photos")));
    EXPECT_EQ(lookups, 0);
    EXPECT_EQ(sink.count("sink client signingID=com.lantrel.QuorviMac → allowed"), 1);
    EXPECT_EQ(sink.count("sink client signingID=com.lantrel.QuorviMac.Helper → refused"), 1);
}

TEST(QVSinkClientCheck, WithoutAReportedIdentifierTheCodeSignatureDecides) {
    struct Case {
        std::optional<std::string> reported;
        Lookup signature;
        bool allowed;
        std::string line;
    };
    // A missing, empty or "unknown" identifier counts as not reported and leads to the lookup. The
    // signature then passes in two ways: the application's identifier together with its team, or a
    // com.apple. identifier with no team at all. Adding a team to the Apple identifier refuses it,
    // as does leaving the team out of the application's. A failed lookup refuses as well, and the
    // line names the step, with the status number only for the signing information.
    const Case cases[] = {
        {std::nullopt, Signature{kApp, kTeam}, true,
         "sink client pid 4242 identifier=com.lantrel.QuorviMac team=TEAMID1234 → allowed"},
        {"unknown", Signature{kApp, kTeam}, true,
         "sink client pid 4242 identifier=com.lantrel.QuorviMac team=TEAMID1234 → allowed"},
        {"", Signature{kApp, kTeam}, true,
         "sink client pid 4242 identifier=com.lantrel.QuorviMac team=TEAMID1234 → allowed"},
        {std::nullopt, Signature{kApp, "OTHERTEAM9"}, false,
         "sink client pid 4242 identifier=com.lantrel.QuorviMac team=OTHERTEAM9 → refused"},
        {std::nullopt, Signature{kApp, std::nullopt}, false,
         "sink client pid 4242 identifier=com.lantrel.QuorviMac team=? → refused"},
        {std::nullopt, Signature{"com.apple.cmio.Helper", std::nullopt}, true,
         "sink client pid 4242 identifier=com.apple.cmio.Helper team=? → allowed"},
        {std::nullopt, Signature{"com.apple.cmio.Helper", kTeam}, false,
         "sink client pid 4242 identifier=com.apple.cmio.Helper team=TEAMID1234 → refused"},
        {std::nullopt, Signature{std::nullopt, std::nullopt}, false,
         "sink client pid 4242 identifier=? team=? → refused"},
        {std::nullopt, sys::Failure(Failure{Failure::Step::code, -67065}), false,
         "sink client pid 4242: code object cannot be resolved"},
        {std::nullopt, sys::Failure(Failure{Failure::Step::staticCode, -67068}), false,
         "sink client pid 4242: static code cannot be resolved"},
        {std::nullopt, sys::Failure(Failure{Failure::Step::signingInformation, -67062}), false,
         "sink client pid 4242: signing information unavailable (status -67062)"},
    };
    for (const Case& c : cases) {
        QVSinkClientCheck check(kApp, kTeam, [&](int32_t pid) -> Lookup {
            EXPECT_EQ(pid, 4242);
            return c.signature;
        });
        // A fresh sink for each case, so that the count of one cannot be met by a line from an
        // earlier case with the same text.
        log::MemorySink sink;
        EXPECT_EQ(check.sinkClientAllowed(client(c.reported)), c.allowed) << c.line;
        EXPECT_EQ(sink.count(c.line), 1) << c.line;
    }
}

TEST(QVSinkClientCheck, ARealProcessOutsideABundleOrGoneIsRefused) {
    QVSinkClientCheck check(kApp, kTeam, &QVSinkClientCheck::runningCodeSignature);
    log::MemorySink sink;
    // This test program is not in a bundle.
    EXPECT_FALSE(check.sinkClientAllowed(client(std::nullopt, ::getpid())));
    // A process that exited before the check.
    const pid_t child = ::fork();
    // The child leaves through _exit so that it runs neither the exit handlers nor the output
    // flushing it inherited from the test program. Waiting for it afterwards also reaps it; until
    // then its pid would still belong to a zombie process.
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(check.sinkClientAllowed(client(std::nullopt, child)));
    EXPECT_EQ(sink.count("sink client pid " + std::to_string(child) + ": code object cannot be resolved"), 1);
}

TEST(QVSinkClientCheck, TheBuildsCheckAllowsTheApplicationIdentifier) {
    const auto& check = QVSinkClientCheck::standard();
    EXPECT_EQ(check.applicationIdentifier(), kApp);
    // The team comes from the build, so just its length is checked here: ten characters, like the
    // sample team above.
    EXPECT_EQ(check.teamIdentifier().size(), 10u);
}

} // namespace
} // namespace qv::ext
