#include "platform/codesign/GuestCode.h"
#include "platform/codesign/CodeSigner.h"
#include "platform/codesign/StaticCode.h"
#include "platform/sys/ProcessSpawner.h"

#include "tests/platform/codesign/CodeSignTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <unistd.h>

using namespace qv::codesign;
using namespace qv::codesign::testing;
using namespace std::chrono_literals;
using qv::sys::ChildProcess;
using qv::sys::ProcessSpawner;

namespace {

constexpr SecCSFlags kStrict = kSecCSCheckNestedCode;

class RunningCode : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::canonical(dir.path());
        app = makeBundle(root / "Sleeper.app", "com.example.Sleeper", "sleeper");
        ASSERT_TRUE(CodeSigner::sign(app, authority.identity).ok());
    }

    ChildProcess run(const fs::path& program, const std::string& seconds = "30") {
        auto child = ProcessSpawner::spawn({program.string(), seconds});
        EXPECT_TRUE(child.ok()) << child.error();
        return std::move(*child);
    }

    CodeSignStatus dynamicValidity(const ChildProcess& child) {
        auto guest = GuestCode::forProcess(child.pid(), child.exitDescriptor());
        if (!guest) return guest.error();
        auto requirement = Requirement::anchorIdentifierTeam("com.example.Sleeper", kTeam);
        return guest->checkValidity(kStrict, &requirement, authority.trust);
    }

    // `program`'s bytes with some appended: another executable that still runs.
    static void writeOtherProgram(const fs::path& to) {
        fs::remove(to);
        writeFile(to, readFile("/bin/sleep") + std::string("\0another program", 16));
        fs::permissions(to, fs::perms::owner_all);
    }

    TempDir dir;
    fs::path root;
    fs::path app;
    TestAuthority authority;
};

} // namespace

TEST_F(RunningCode, SignedBundleWhoseExecutableRunsIsAccepted) {
    auto child = run(app / "Contents/MacOS/sleeper");
    auto guest = GuestCode::forProcess(child.pid(), child.exitDescriptor());
    ASSERT_TRUE(guest.ok()) << guest.error().description();
    EXPECT_EQ(guest->pid(), child.pid());
    EXPECT_EQ(guest->executablePath(), app / "Contents/MacOS/sleeper");
    EXPECT_EQ(guest->bundlePath(), app);
    EXPECT_TRUE(dynamicValidity(child).ok()) << dynamicValidity(child).description();

    auto info = guest->signingInformation(authority.trust);
    ASSERT_TRUE(info.ok()) << info.error().description();
    EXPECT_EQ(info->identifier, "com.example.Sleeper");
    EXPECT_EQ(info->teamIdentifier, kTeam);
    // The path alone also works (pidfd opened by the call).
    EXPECT_TRUE(GuestCode::forProcess(child.pid()).ok());

    // A faithful copy elsewhere is the same code.
    fs::copy(app, root / "Copy.app", fs::copy_options::recursive);
    auto copy = run(root / "Copy.app/Contents/MacOS/sleeper");
    EXPECT_TRUE(dynamicValidity(copy).ok()) << dynamicValidity(copy).description();
}

TEST_F(RunningCode, CopiedBundleRunningAnotherExecutableIsRefused) {
    const auto copy = root / "Copy.app";
    fs::copy(app, copy, fs::copy_options::recursive);
    writeOtherProgram(copy / "Contents/MacOS/sleeper");
    auto child = run(copy / "Contents/MacOS/sleeper");

    const auto status = dynamicValidity(child);
    EXPECT_EQ(status.code(), errSecCSBadResource) << status.description();
    auto guest = GuestCode::forProcess(child.pid(), child.exitDescriptor());
    ASSERT_TRUE(guest.ok());
    EXPECT_FALSE(guest->signingInformation(authority.trust).ok());

    // The signed executable put back at its path: the bundle on disk is a perfect copy of
    // the signed one, but the process still runs the other program.
    fs::copy_file(app / "Contents/MacOS/sleeper", copy / "Contents/MacOS/.sleeper");
    fs::rename(copy / "Contents/MacOS/.sleeper", copy / "Contents/MacOS/sleeper");
    EXPECT_TRUE(StaticCode::atPath(copy)->checkValidity(kStrict, nullptr, authority.trust).ok());
    const auto after = dynamicValidity(child);
    EXPECT_EQ(after.code(), errSecCSGuestInvalid) << after.description();
}

TEST_F(RunningCode, ProcessRunningAnotherSealedFileOfTheBundleIsRefused) {
    // Byte for byte the main executable, sealed in the same bundle, but not its main
    // executable: the process is not this bundle's code.
    const auto two = makeBundle(root / "Two.app", "com.example.Sleeper", "sleeper");
    fs::copy_file(two / "Contents/MacOS/sleeper", two / "Contents/MacOS/helper");
    ASSERT_TRUE(CodeSigner::sign(two, authority.identity).ok());
    auto child = run(two / "Contents/MacOS/helper");
    const auto status = dynamicValidity(child);
    EXPECT_EQ(status.code(), errSecCSGuestInvalid) << status.description();
}

TEST_F(RunningCode, NestedCodeIsItsOwnBundle) {
    const auto outer = root / "Outer.app";
    makeBundle(outer, "com.example.Outer", "Outer");
    const auto extension = outer / "Contents/Library/SystemExtensions/com.example.Sleeper.systemextension";
    makeBundle(extension, "com.example.Sleeper", "sleeper");
    ASSERT_TRUE(CodeSigner::sign(outer, authority.identity, signOptions(false, true)).ok());
    auto child = run(extension / "Contents/MacOS/sleeper");
    auto guest = GuestCode::forProcess(child.pid(), child.exitDescriptor());
    ASSERT_TRUE(guest.ok()) << guest.error().description();
    EXPECT_EQ(guest->bundlePath(), extension);
    EXPECT_TRUE(dynamicValidity(child).ok()) << dynamicValidity(child).description();
}

TEST_F(RunningCode, ProcessesThatAreGoneOrOutsideABundleHaveNoCode) {
    // Ended (and reaped): the caller's pidfd no longer names the pid, whoever has it now.
    auto ended = run(app / "Contents/MacOS/sleeper", "0");
    qv::io::UniqueFd pidfd(::fcntl(ended.exitDescriptor(), F_DUPFD_CLOEXEC, 0));
    ASSERT_TRUE(pidfd.valid());
    ASSERT_TRUE(ended.waitFor(10s).has_value());
    EXPECT_EQ(GuestCode::forProcess(ended.pid(), pidfd.get()).error().code(), errSecCSNoSuchCode);

    // A pidfd of another process than the pid named.
    auto first = run(app / "Contents/MacOS/sleeper");
    auto second = run(app / "Contents/MacOS/sleeper");
    EXPECT_EQ(GuestCode::forProcess(first.pid(), second.exitDescriptor()).error().code(), errSecCSNoSuchCode);

    // The caller's own check says the pid is no longer its process.
    EXPECT_EQ(GuestCode::forProcess(first.pid(), [] { return false; }).error().code(), errSecCSNoSuchCode);
    EXPECT_TRUE(GuestCode::forProcess(first.pid(), [] { return true; }).ok());

    // This test program is not in a bundle.
    EXPECT_EQ(GuestCode::forProcess(::getpid()).error().code(), errSecCSUnsigned);
    EXPECT_EQ(GuestCode::forProcess(0).error().code(), errSecParam);
}
