/*
 * Pins the exact text and fields of extension errors, and which strings are accepted as URLs. The
 * error test nests one error in another and compares both renderings character by character, so a
 * change in spacing, quoting or escaping fails it. The URL test is a plain table of strings and
 * verdicts.
 */
#include "platform/extmanager/OSSystemExtensionError.h"
#include "platform/extmanager/Workspace.h"

#include <gtest/gtest.h>

using namespace qv::extmanager;

TEST(OSSystemExtensionErrorTest, UserInformationCarriesDescriptionAndUnderlyingError) {
    auto underlying =
        std::make_shared<OSSystemExtensionError>(kNSOSStatusErrorDomain, -67061, "invalid signature");
    const auto error = OSSystemExtensionError::systemExtension(OSSystemExtensionErrorCodeSignatureInvalid,
                                                               "Code signature invalid", underlying);
    EXPECT_EQ(error.domain(), "OSSystemExtensionErrorDomain");
    EXPECT_EQ(error.code(), 8);
    // Compares pointers: the very object passed in must come back, not an equal copy.
    EXPECT_EQ(error.underlyingError(), underlying);
    EXPECT_EQ(underlying->userInfoDescription(), "{\n    NSLocalizedDescription = \"invalid signature\";\n}");
    EXPECT_EQ(underlying->description(),
              "Error Domain=NSOSStatusErrorDomain Code=-67061 \"invalid signature\" "
              "UserInfo={NSLocalizedDescription=invalid signature}");
    // The nested error appears as its one-line description inside a quoted value, so its own
    // quotes gain a backslash.
    EXPECT_EQ(error.userInfoDescription(),
              "{\n    NSLocalizedDescription = \"Code signature invalid\";\n    NSUnderlyingError = \"Error "
              "Domain=NSOSStatusErrorDomain Code=-67061 \\\"invalid signature\\\" "
              "UserInfo={NSLocalizedDescription=invalid signature}\";\n}");

    // A value such as word or /tmp/x is printed bare, while the texts with spaces above are
    // quoted. Without an underlying error the getter returns null.
    const OSSystemExtensionError plain("Other", 3, "word", {{"Path", "/tmp/x"}});
    EXPECT_EQ(plain.userInfoDescription(), "{\n    NSLocalizedDescription = word;\n    Path = /tmp/x;\n}");
    EXPECT_EQ(plain.underlyingError(), nullptr);
}

TEST(WorkspaceTest, OnlyWellFormedURLsAreURLs) {
    struct Case {
        const char* text;
        bool valid;
    };
    // An accepted text has a scheme that starts with a letter, a colon and something after it,
    // with no white space anywhere. Dots and hyphens in the scheme are fine, but 1abc:x fails on
    // its leading digit and scheme: on its empty rest.
    const std::vector<Case> cases = {
        {"x-apple.systempreferences:com.apple.preference.security?General", true},
        {"https://example.com/a", true},
        {"", false},
        {"no scheme", false},
        {":missing", false},
        {"1abc:x", false},
        {"scheme:", false},
        {"sch eme:x", false},
        {"scheme:has space", false},
        {"scheme:line\nbreak", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Workspace::url(c.text).has_value(), c.valid) << c.text;
}
