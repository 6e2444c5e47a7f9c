#pragma once

// Signed stand-ins for Quorvi.app (a shell-script program, a nested extension bundle) and
// what the installer tests compare folders with.
#include "platform/codesign/CodeSigner.h"
#include "platform/codesign/SigningIdentity.h"
#include "platform/codesign/SigningKey.h"
#include "tests/platform/sys/SysTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

namespace qv::installer::testing {

namespace fs = std::filesystem;
using qv::sys::testing::EnvScope;
using qv::sys::testing::readFile;
using qv::sys::testing::TempDir;
using qv::sys::testing::writeFile;

inline std::string infoPlist(const std::string& identifier, const std::string& executable,
                             const std::string& version) {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                       "<key>CFBundleIdentifier</key><string>" +
                       identifier +
                       "</string>"
                       "<key>CFBundleExecutable</key><string>" +
                       executable + "</string>";
    if (!version.empty()) text += "<key>CFBundleVersion</key><string>" + version + "</string>";
    return text + "</dict></plist>\n";
}

inline void writeExecutable(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    writeFile(file, text);
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

// The build's signing identity, or one for another team issued by the build's anchor.
inline codesign::SigningIdentity identity(const std::string& otherTeam = {}) {
    if (!otherTeam.empty()) {
        auto anchor =
            codesign::SigningKey::load(fs::path(QUORVI_BUILD_SIGNING_IDENTITY).parent_path() / "anchor.key");
        EXPECT_TRUE(anchor.ok());
        return std::move(*codesign::SigningIdentity::issue(*anchor, otherTeam));
    }
    auto loaded = codesign::SigningIdentity::load(QUORVI_BUILD_SIGNING_IDENTITY);
    EXPECT_TRUE(loaded.ok()) << QUORVI_BUILD_SIGNING_IDENTITY;
    return std::move(*loaded);
}

// A Quorvi.app at `app` of that version: its program is the given script, it holds a nested
// extension bundle, and the whole is signed (the extension first).
inline void makeSignedApp(const fs::path& app, const std::string& version,
                          const std::string& program = "#!/bin/sh\nexit 0\n",
                          const std::string& otherTeam = {}) {
    fs::create_directories(app / "Contents");
    writeFile(app / "Contents/Info.plist", infoPlist("com.lantrel.QuorviMac", "QuorviMac", version));
    writeExecutable(app / "Contents/MacOS/QuorviMac", program);
    fs::create_directories(app / "Contents/Resources");
    writeFile(app / "Contents/Resources/notes.txt", "version " + version + "\n");
    const fs::path extension =
        app / "Contents/Library/SystemExtensions/com.lantrel.QuorviMac.Extension.systemextension";
    fs::create_directories(extension / "Contents");
    writeFile(extension / "Contents/Info.plist",
              infoPlist("com.lantrel.QuorviMac.Extension", "com.lantrel.QuorviMac.Extension", version));
    writeExecutable(extension / "Contents/MacOS/com.lantrel.QuorviMac.Extension", "#!/bin/sh\nexit 0\n");
    const auto signer = identity(otherTeam);
    ASSERT_TRUE(codesign::CodeSigner::sign(extension, signer).ok());
    ASSERT_TRUE(codesign::CodeSigner::sign(app, signer).ok());
}

// Signs a changed stand-in again (its extension is signed already).
inline void resign(const fs::path& app, const std::string& otherTeam = {}) {
    fs::remove_all(app / "Contents/_CodeSignature");
    auto signedAgain = codesign::CodeSigner::sign(app, identity(otherTeam));
    ASSERT_TRUE(signedAgain.ok()) << signedAgain.error().description();
}

// A Quorvi.app as a release build makes it: short version and build number, and the anchor
// and team of its signer named in its Info.plist; signed by `signer` (the build's identity
// when none is given).
struct AppSpec {
    std::string shortVersion = "0.1.0";
    std::string build = "1";
    const codesign::SigningIdentity* signer = nullptr;
    std::string anchorHex; // QVAnchorPublicKey; none when empty
    std::string team;      // QVTeamIdentifier
};

// The build's own signer with that version.
inline AppSpec versioned(std::string shortVersion, std::string build) {
    AppSpec spec;
    spec.shortVersion = std::move(shortVersion);
    spec.build = std::move(build);
    return spec;
}

inline void makeReleaseApp(const fs::path& app, const AppSpec& spec) {
    fs::create_directories(app / "Contents/Resources");
    std::string info = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                       "<key>CFBundleIdentifier</key><string>com.lantrel.QuorviMac</string>"
                       "<key>CFBundleExecutable</key><string>QuorviMac</string>"
                       "<key>CFBundleShortVersionString</key><string>" +
                       spec.shortVersion +
                       "</string>"
                       "<key>CFBundleVersion</key><string>" +
                       spec.build + "</string>";
    if (!spec.anchorHex.empty())
        info += "<key>QVAnchorPublicKey</key><string>" + spec.anchorHex +
                "</string><key>QVTeamIdentifier</key><string>" + spec.team + "</string>";
    writeFile(app / "Contents/Info.plist", info + "</dict></plist>\n");
    writeExecutable(app / "Contents/MacOS/QuorviMac", "#!/bin/sh\nexit 0\n");
    writeFile(app / "Contents/Resources/notes.txt", "version " + spec.shortVersion + "\n");
    const auto own = identity();
    ASSERT_TRUE(codesign::CodeSigner::sign(app, spec.signer ? *spec.signer : own).ok());
}

// Flips one byte of a file in place.
inline void flipByte(const fs::path& file, size_t offset = 0) {
    std::string bytes = readFile(file);
    ASSERT_LT(offset, bytes.size());
    bytes[offset] = static_cast<char>(bytes[offset] ^ 0x01);
    writeFile(file, bytes);
}

// A file's content as a short text that differs when any byte does (size and hash), so
// that a failed comparison prints readably.
inline std::string contentKey(const std::string& bytes) {
    return std::to_string(bytes.size()) + " bytes #" + std::to_string(std::hash<std::string>{}(bytes));
}

// Every entry below a folder (hidden ones included) with its content ("<dir>" for folders,
// "-> target" for links), to compare a folder byte for byte before and after.
inline std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> entries;
    if (!fs::exists(folder)) return entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(entry.path(), folder).string();
        if (entry.is_symlink())
            entries[name] = "-> " + fs::read_symlink(entry.path()).string();
        else if (entry.is_directory())
            entries[name] = "<dir>";
        else
            entries[name] = contentKey(readFile(entry.path()));
    }
    return entries;
}

// The names in a folder that begin with a dot (staging or previous copies left behind).
inline std::vector<std::string> hiddenEntries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (!name.empty() && name[0] == '.') names.push_back(name);
    }
    return names;
}

} // namespace qv::installer::testing
