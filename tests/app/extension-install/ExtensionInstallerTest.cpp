#include "app/extension-install/ExtensionInstaller.h"

#include "platform/dispatch/MainQueue.h"
#include "platform/extmanager/OSSystemExtensionRequest.h"
#include "platform/extmanager/SystemVersion.h"
#include "platform/extmanager/Workspace.h"
#include "platform/log/MemorySink.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

using namespace qv;
using namespace qv::extinstall;
using namespace std::chrono_literals;
using extmanager::OSSystemExtensionError;

namespace {

using State = ExtensionInstaller::State;

class ExtensionInstallerTest : public ::testing::Test {
protected:
    void SetUp() override {
        dispatch::MainQueue::shared().becomeMainThread();
        installer = ExtensionInstaller::create();
        installer->onStateChange = [this](const State& s) { states.push_back(s); };
        request = extmanager::OSSystemExtensionRequest::activationRequest(
            ExtensionInstaller::kExtensionIdentifier, extmanager::OSSystemExtensionRequest::mainQueue());
    }
    void TearDown() override {
        extmanager::SystemVersion::setMajorVersionForTesting(0);
        extmanager::Workspace::setOpenerForTesting(nullptr);
    }

    log::MemorySink sink;
    std::shared_ptr<ExtensionInstaller> installer;
    std::shared_ptr<extmanager::OSSystemExtensionRequest> request;
    std::vector<State> states;
};

} // namespace

TEST(ExtensionInstallerStateTest, MenuTextsAndEquality) {
    struct Case {
        State state;
        std::string text14;
        std::string text15;
    };
    const std::vector<Case> cases = {
        {State::unknown(), "Camera extension: checking…", "Camera extension: checking…"},
        {State::activating(), "Camera extension: installing…", "Camera extension: installing…"},
        {State::needsApproval(), "⚠️ Approve in Privacy & Security (click Allow)",
         "⚠️ Approve in Login Items & Extensions → Camera Extensions"},
        {State::needsApplications(), "Camera extension: move Quorvi to Applications",
         "Camera extension: move Quorvi to Applications"},
        {State::installed(), "✅ Camera extension installed", "✅ Camera extension installed"},
        {State::needsReboot(), "Camera extension: restart Mac to finish",
         "Camera extension: restart Mac to finish"},
        {State::failed("boom"), "❌ Camera extension: boom", "❌ Camera extension: boom"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.state.menuText(14), c.text14);
        EXPECT_EQ(c.state.menuText(15), c.text15);
        EXPECT_EQ(c.state.menuText(26), c.text15);
    }
    // The running system's version decides when none is given.
    extmanager::SystemVersion::setMajorVersionForTesting(14);
    EXPECT_EQ(State::needsApproval().menuText(), "⚠️ Approve in Privacy & Security (click Allow)");
    extmanager::SystemVersion::setMajorVersionForTesting(0);
    EXPECT_EQ(State::needsApproval().menuText(),
              "⚠️ Approve in Login Items & Extensions → Camera Extensions");

    EXPECT_EQ(State(), State::unknown());
    EXPECT_EQ(State::failed("a"), State::failed("a"));
    EXPECT_NE(State::failed("a"), State::failed("b"));
    EXPECT_NE(State::installed(), State::needsReboot());
}

TEST_F(ExtensionInstallerTest, FailuresAreLoggedTwiceAndMapped) {
    const std::string domain = extmanager::kOSSystemExtensionErrorDomain;
    struct Case {
        std::string domain;
        long code;
        std::string description;
        State state;
        std::string reasonLine;
    };
    const std::vector<Case> cases = {
        {domain, 2, "Missing entitlement", State::failed("app lacks system-extension entitlement"),
         "QuorviMac: camera extension request failed: app lacks system-extension entitlement"},
        {domain, 3, "Not in Applications", State::needsApplications(),
         "QuorviMac: camera extension request failed: unsupported parent bundle location (not in "
         "/Applications)"},
        {domain, 4, "Not found", State::failed("extension bundle missing from app"),
         "QuorviMac: camera extension request failed: extension bundle missing from app"},
        {domain, 8, "Bad signature", State::failed("code signature invalid"),
         "QuorviMac: camera extension request failed: code signature invalid"},
        {domain, 9, "Info.plist is odd", State::failed("validation failed: Info.plist is odd"),
         "QuorviMac: camera extension request failed: validation failed: Info.plist is odd"},
        {domain, 13, "Needs authorization", State::failed("authorization required"),
         "QuorviMac: camera extension request failed: authorization required"},
        {domain, 1, "Something else", State::failed("Something else (code 1)"),
         "QuorviMac: camera extension request failed: Something else (code 1)"},
        {"NSCocoaErrorDomain", 4, "The file doesn’t exist.", State::failed("The file doesn’t exist."),
         "QuorviMac: camera extension request failed: The file doesn’t exist."},
    };
    for (const auto& c : cases) {
        sink.clear();
        states.clear();
        const OSSystemExtensionError error(c.domain, c.code, c.description);
        installer->didFailWithError(*request, error);
        ASSERT_EQ(states.size(), 1u) << c.description;
        EXPECT_EQ(states[0], c.state) << c.description;
        EXPECT_EQ(installer->state(), c.state);
        const auto lines = sink.lines();
        ASSERT_EQ(lines.size(), 2u) << c.description;
        EXPECT_EQ(lines[0], "QuorviMac: extension request raw error: domain=" + c.domain +
                                " code=" + std::to_string(c.code) + " desc=" + c.description +
                                " userInfo=" + error.userInfoDescription());
        EXPECT_EQ(lines[1], c.reasonLine);
    }
    EXPECT_EQ(installer->state().menuText(), "❌ Camera extension: The file doesn’t exist.");
}

TEST_F(ExtensionInstallerTest, UnderlyingErrorIsLoggedToo) {
    auto underlying = std::make_shared<OSSystemExtensionError>(
        extmanager::kNSOSStatusErrorDomain, -67061, "invalid signature (code or signature have been modified)");
    const auto error = OSSystemExtensionError::systemExtension(
        extmanager::OSSystemExtensionErrorCodeSignatureInvalid, "Code signature invalid", underlying);
    installer->didFailWithError(*request, error);
    const auto lines = sink.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "QuorviMac: extension request raw error: domain=OSSystemExtensionErrorDomain code=8 "
                        "desc=Code signature invalid userInfo=" +
                            error.userInfoDescription());
    EXPECT_NE(lines[0].find("NSUnderlyingError = \"Error Domain=NSOSStatusErrorDomain Code=-67061"),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[1],
              "QuorviMac: underlying: domain=NSOSStatusErrorDomain code=-67061 desc=invalid signature (code "
              "or signature have been modified) userInfo=" +
                  underlying->userInfoDescription());
    EXPECT_EQ(lines[2], "QuorviMac: camera extension request failed: code signature invalid");
}

TEST_F(ExtensionInstallerTest, FinishedResults) {
    installer->didFinishWithResult(*request, extmanager::OSSystemExtensionRequestResult::completed);
    installer->didFinishWithResult(*request, extmanager::OSSystemExtensionRequestResult::willCompleteAfterReboot);
    installer->didFinishWithResult(*request, static_cast<extmanager::OSSystemExtensionRequestResult>(7));
    EXPECT_EQ(states, (std::vector<State>{State::installed(), State::needsReboot(), State::installed()}));
    EXPECT_EQ(sink.lines(),
              (std::vector<std::string>{"QuorviMac: camera extension request completed",
                                        "QuorviMac: camera extension will complete after reboot"}));
}

TEST_F(ExtensionInstallerTest, ApprovalAndReplacement) {
    installer->requestNeedsUserApproval(*request);
    EXPECT_EQ(states, std::vector<State>{State::needsApproval()});

    extmanager::OSSystemExtensionProperties existing{"/old", ExtensionInstaller::kExtensionIdentifier, "1",
                                                 "1.0"};
    extmanager::OSSystemExtensionProperties same = existing;
    EXPECT_FALSE(installer->didReplaceExtension());
    EXPECT_EQ(installer->actionForReplacingExtension(*request, existing, same),
              extmanager::OSSystemExtensionReplacementAction::replace);
    EXPECT_TRUE(installer->didReplaceExtension());
    EXPECT_EQ(sink.lines(),
              (std::vector<std::string>{"QuorviMac: camera extension needs user approval in System Settings",
                                        "QuorviMac: replacing extension 1.0 (1) with 1.0 (1)"}));
    EXPECT_EQ(states.size(), 1u); // answering the question changes no state
}

// This test program runs from no application bundle: the real manager answers with the
// unsupported-location error, on the main queue.
TEST_F(ExtensionInstallerTest, ActivateNotifiesActivatingEachTimeAndClearsReplacement) {
    extmanager::OSSystemExtensionProperties p{"/x", ExtensionInstaller::kExtensionIdentifier, "1", "1.0"};
    installer->actionForReplacingExtension(*request, p, p);
    ASSERT_TRUE(installer->didReplaceExtension());

    installer->activate();
    EXPECT_FALSE(installer->didReplaceExtension());
    installer->activate();
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states[0], State::activating());
    EXPECT_EQ(states[1], State::activating());
    ASSERT_TRUE(dispatch::MainQueue::shared().pumpUntil([&] { return states.size() == 4; }, 10s));
    EXPECT_EQ(states[2], State::needsApplications());
    EXPECT_EQ(states[3], State::needsApplications());
    EXPECT_EQ(sink.count("QuorviMac: submitted camera extension activation request"), 2);
    EXPECT_EQ(sink.countContaining(" extension present=false"), 2);
    EXPECT_EQ(
        sink.count("QuorviMac: camera extension request failed: unsupported parent bundle location (not in "
                   "/Applications)"),
        2);
}

TEST_F(ExtensionInstallerTest, OpenSettingsTriesThePagesOfTheRunningSystemInOrder) {
    struct Case {
        int major;
        std::vector<bool> answers; // what the workspace answers, in order
        std::vector<std::string> tried;
    };
    const std::string privacy = "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension";
    const std::string security = "x-apple.systempreferences:com.apple.preference.security?General";
    const std::string loginItems = "x-apple.systempreferences:com.apple.LoginItems-Settings.extension";
    const std::vector<Case> cases = {
        {14, {true}, {privacy}},
        {14, {false, true}, {privacy, security}},
        {14, {false, false}, {privacy, security}},
        {15, {true}, {loginItems}},
        {15, {false, false}, {loginItems, privacy}},
        {26, {false, true}, {loginItems, privacy}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> tried;
        extmanager::SystemVersion::setMajorVersionForTesting(c.major);
        extmanager::Workspace::setOpenerForTesting([&](const std::string& url) {
            tried.push_back(url);
            return tried.size() <= c.answers.size() && c.answers[tried.size() - 1];
        });
        ExtensionInstaller::openSettings();
        EXPECT_EQ(tried, c.tried) << c.major;
    }
}
