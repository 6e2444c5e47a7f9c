#include "platform/codesign/SignedProcess.h"
#include "platform/codesign/CodeSigner.h"
#include "platform/sys/ProcessSpawner.h"

#include "tests/platform/codesign/CodeSignTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>

using namespace qv::codesign;
using namespace qv::codesign::testing;
using namespace std::chrono_literals;
using qv::sys::ChildProcess;
using qv::sys::PidFd;
using qv::sys::ProcessSpawner;

namespace {

class SignedProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::canonical(dir.path());
        app = makeBundle(root / "Quorvi.app", "com.lantrel.QuorviMac", "QuorviMac");
        ASSERT_TRUE(CodeSigner::sign(app, authority.identity).ok());
        other = makeBundle(root / "Other.app", "com.example.Other", "Other");
        ASSERT_TRUE(CodeSigner::sign(other, authority.identity).ok());
        stranger = makeBundle(root / "Stranger.app", "com.lantrel.QuorviMac", "QuorviMac");
        ASSERT_TRUE(CodeSigner::sign(stranger, strangerAuthority.identity).ok());
    }

    static ChildProcess run(const fs::path& program) {
        auto child = ProcessSpawner::spawn({program.string(), "30"});
        EXPECT_TRUE(child.ok()) << child.error();
        return std::move(*child);
    }

    std::string refusal(const ChildProcess& child) {
        auto pinned = SignedProcess::open(child.pid(), {"com.lantrel.QuorviMac"}, authority.trust, kTeam);
        return pinned ? std::string() : pinned.error();
    }

    TempDir dir;
    fs::path root, app, other, stranger;
    TestAuthority authority;
    TestAuthority strangerAuthority{"STRANGER12"};
};

} // namespace

TEST_F(SignedProcessTest, OnlyTheSignedProgramOfAnExpectedIdentifierPasses) {
    auto ours = run(app / "Contents/MacOS/QuorviMac");
    auto pinned = SignedProcess::open(ours.pid(), {"com.lantrel.QuorviMac"}, authority.trust, kTeam);
    ASSERT_TRUE(pinned) << pinned.error();
    EXPECT_TRUE(pinned->alive());
    EXPECT_EQ(pinned->sendSignal(SIGTERM), 0);
    EXPECT_EQ(ours.waitFor(10s), 128 + SIGTERM);
    EXPECT_FALSE(pinned->alive());
    EXPECT_EQ(pinned->sendSignal(SIGTERM), ESRCH);

    struct Case {
        const char* name;
        fs::path program;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"a program outside any bundle", "/bin/sleep", "not in a bundle"},
        {"another identifier of the same signer", other / "Contents/MacOS/Other",
         "identifier com.example.Other is not com.lantrel.QuorviMac"},
        {"the identifier signed under another anchor", stranger / "Contents/MacOS/QuorviMac", "pid "},
    };
    for (const auto& c : cases) {
        auto child = run(c.program);
        const std::string why = refusal(child);
        EXPECT_NE(why.find("pid " + std::to_string(child.pid()) + ": "), std::string::npos)
            << c.name << ": " << why;
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
        EXPECT_FALSE(child.waitFor(0ms).has_value()) << c.name; // left running
    }
}

TEST_F(SignedProcessTest, AProgramChangedAfterSigningOrAnEndedProcessIsRefused) {
    auto ours = run(app / "Contents/MacOS/QuorviMac");
    writeFile(app / "Contents/Resources-added.txt", "after signing\n");
    EXPECT_FALSE(refusal(ours).empty());

    auto ended = run("/bin/true");
    auto pidfd = PidFd::open(ended.pid());
    ASSERT_TRUE(pidfd) << pidfd.error();
    ended.waitFor(10s);
    EXPECT_FALSE(pidfd->alive());
    EXPECT_FALSE(
        SignedProcess::refusal(ended.pid(), *pidfd, {"com.lantrel.QuorviMac"}, authority.trust, kTeam)
            .empty());
    EXPECT_FALSE(PidFd::open(0));
}
