/*
 * Builds signed bundles and the authority that signs them, for the code signing tests. A test
 * makes an authority, writes a bundle into a temporary folder, signs it with the authority's
 * identity, then checks it against the authority's trust. Because each authority generates its own
 * anchor, code signed under one is foreign to another even when the team is the same.
 */
#pragma once

#include "platform/codesign/CodeSigner.h"
#include "platform/codesign/SigningIdentity.h"
#include "platform/codesign/SigningKey.h"
#include "platform/codesign/TrustSettings.h"

#include "tests/platform/sys/SysTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace qv::codesign::testing {

namespace fs = std::filesystem;
using qv::sys::testing::readFile;
using qv::sys::testing::TempDir;
using qv::sys::testing::writeFile;

inline const std::string kTeam = "TEAMID1234";
inline const std::string kOtherTeam = "OTHERTEAM9";

// An anchor made for the test, an identity it issued, and the trust of that anchor alone.
struct TestAuthority {
    // Members are initialised in the order they are declared, and both the identity and the trust
    // are made from the anchor, so it has to stay first.
    SigningKey anchor = SigningKey::generate();
    SigningIdentity identity;
    TrustSettings trust;

    explicit TestAuthority(const std::string& team = kTeam)
        : identity(std::move(*SigningIdentity::issue(anchor, team))), trust({anchor.publicKey()}) {}
};

inline CodeSigner::Options signOptions(bool force, bool deep = false) {
    CodeSigner::Options options;
    options.force = force;
    options.deep = deep;
    return options;
}

// The two values are inserted without XML escaping, so they must be free of markup characters such
// as & and <. The bundle version is fixed at 7.
inline std::string infoPlist(const std::string& identifier, const std::string& executable) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>" +
           identifier + "</string><key>CFBundleExecutable</key><string>" + executable +
           "</string><key>CFBundleVersion</key><string>7</string></dict></plist>\n";
}

// Writes a bundle: Contents/Info.plist, Contents/MacOS/<executable> (a copy of `program`),
// and a resource file.
inline fs::path makeBundle(const fs::path& at, const std::string& identifier, const std::string& executable,
                           const fs::path& program = "/bin/sleep") {
    // Missing parent folders are made as well, so a nested bundle can be written at a deep path.
    fs::create_directories(at / "Contents/MacOS");
    fs::create_directories(at / "Contents/Resources");
    writeFile(at / "Contents/Info.plist", infoPlist(identifier, executable));
    // The copy throws if the target exists, so each bundle needs a path where no executable was
    // written before.
    fs::copy_file(program, at / "Contents/MacOS" / executable);
    // Replaces whatever mode the copy got with 0755, so the result does not depend on the mode of
    // the source program.
    fs::permissions(at / "Contents/MacOS" / executable, fs::perms::owner_all | fs::perms::group_read |
                                                            fs::perms::group_exec | fs::perms::others_read |
                                                            fs::perms::others_exec);
    writeFile(at / "Contents/Resources/strings.txt", "resource of " + identifier + "\n");
    return at;
}

// Relative to the application's root. The last folder is named after the extension's identifier
// plus the systemextension suffix.
inline const char* kExtensionFolder =
    "Contents/Library/SystemExtensions/com.example.App.Extension.systemextension";

// An application bundle holding an extension bundle, both signed (the extension first).
inline fs::path makeSignedAppWithExtension(const fs::path& at, const SigningIdentity& identity) {
    makeBundle(at, "com.example.App", "App");
    makeBundle(at / kExtensionFolder, "com.example.App.Extension", "com.example.App.Extension");
    // EXPECT is used since the function returns a path, and a fatal ASSERT can only return from a
    // void function. A failed signing is still recorded, but the caller goes on with the bundle.
    EXPECT_TRUE(CodeSigner::sign(at / kExtensionFolder, identity).ok());
    EXPECT_TRUE(CodeSigner::sign(at, identity).ok());
    return at;
}

} // namespace qv::codesign::testing
