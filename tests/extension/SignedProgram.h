#pragma once

// A built program as the main program of a bundle "com.lantrel.QuorviMac" signed by the
// build's development team (or by another team the same anchor vouches for): what the camera
// extension's sink client check lets feed a sink and write the phone list.
#include "platform/codesign/CodeSigner.h"
#include "platform/codesign/SigningIdentity.h"
#include "platform/codesign/SigningKey.h"
#include "tests/support/ChildProgram.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace qv::ext::test {

// `identityFile` is the build's signing identity (QUORVI_BUILD_SIGNING_IDENTITY); the bundle is
// made as `folder`/`bundle`.
inline std::filesystem::path signedProgram(const std::string& built, const std::filesystem::path& folder,
                                           const std::string& bundle, const std::string& identityFile,
                                           const std::optional<std::string>& otherTeam = std::nullopt) {
    namespace fs = std::filesystem;
    const fs::path app = folder / bundle;
    fs::create_directories(app / "Contents/MacOS");
    std::ofstream(app / "Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>com.lantrel.QuorviMac</string>"
           "<key>CFBundleExecutable</key><string>QuorviMac</string>"
           "<key>CFBundleVersion</key><string>1</string></dict></plist>\n";
    fs::copy_file(qv::test::builtProgram(built), app / "Contents/MacOS/QuorviMac",
                  fs::copy_options::overwrite_existing);
    auto identity = codesign::SigningIdentity::load(identityFile);
    if (otherTeam) {
        auto anchor = codesign::SigningKey::load(fs::path(identityFile).parent_path() / "anchor.key");
        EXPECT_TRUE(anchor.ok());
        if (anchor.ok()) identity = codesign::SigningIdentity::issue(*anchor, *otherTeam);
    }
    EXPECT_TRUE(identity.ok()) << identityFile;
    if (identity.ok()) {
        EXPECT_TRUE(codesign::CodeSigner::sign(app, *identity).ok());
    }
    return app / "Contents/MacOS/QuorviMac";
}

} // namespace qv::ext::test
