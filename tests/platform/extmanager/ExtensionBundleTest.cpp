/*
 * Checks that a bundle on disk is read as an extension only while it really is the one asked for.
 * A helper lays out a small complete bundle inside a temporary application, and both tests start
 * from it. One reads it unchanged and compares the properties; the other spoils a fresh copy in
 * one way per case and expects a refusal with a message.
 */
#include "platform/extmanager/ExtensionBundle.h"

#include "tests/platform/sys/SysTestSupport.h"

#include <gtest/gtest.h>

#include <functional>

using namespace qv::extmanager;
using qv::sys::testing::TempDir;
using qv::sys::testing::writeFile;
namespace fs = std::filesystem;

namespace {

// Serves as directory name, plist identifier and requested identifier, so an unchanged bundle
// agrees on all three.
const std::string kID = "com.example.App.Extension";

std::string info(const std::string& identifier, const std::string& executable) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>" +
           identifier + "</string><key>CFBundleExecutable</key><string>" + executable +
           "</string><key>CFBundleShortVersionString</key><string>2.5</string>"
           "<key>CFBundleVersion</key><string>42</string></dict></plist>\n";
}

fs::path makeExtension(const fs::path& app) {
    const fs::path ext = ExtensionBundle::locationInApplication(app, kID);
    fs::create_directories(ext / "Contents/MacOS");
    // The executable name in the plist must match the file written on the next line, or even the
    // unchanged bundle would lack its program.
    writeFile(ext / "Contents/Info.plist", info(kID, "ext"));
    writeFile(ext / "Contents/MacOS/ext", "#!/bin/sh\n");
    return ext;
}

} // namespace

TEST(ExtensionBundleTest, ReadsIdentifierVersionsAndExecutable) {
    TempDir dir;
    const fs::path ext = makeExtension(dir / "App.app");
    EXPECT_EQ(ext,
              dir / "App.app/Contents/Library/SystemExtensions/com.example.App.Extension.systemextension");
    auto bundle = ExtensionBundle::read(ext, kID);
    ASSERT_TRUE(bundle.ok()) << bundle.error();
    EXPECT_EQ(bundle->executable(), ext / "Contents/MacOS/ext");
    EXPECT_EQ(bundle->properties().bundleIdentifier, kID);
    EXPECT_EQ(bundle->properties().bundleShortVersion, "2.5");
    EXPECT_EQ(bundle->properties().bundleVersion, "42");
    EXPECT_EQ(bundle->properties().url, ext);
}

TEST(ExtensionBundleTest, RefusesWhatIsNotThatExtension) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
    };
    const std::vector<Case> cases = {
        {"missing", [](const fs::path& e) { fs::remove_all(e); }},
        {"no Info.plist", [](const fs::path& e) { fs::remove(e / "Contents/Info.plist"); }},
        {"garbage Info.plist",
         [](const fs::path& e) { writeFile(e / "Contents/Info.plist", "<plist><dict>"); }},
        {"other identifier",
         [](const fs::path& e) { writeFile(e / "Contents/Info.plist", info("com.other", "ext")); }},
        {"executable escapes",
         [](const fs::path& e) { writeFile(e / "Contents/Info.plist", info(kID, "../../evil")); }},
        {"no executable", [](const fs::path& e) { fs::remove(e / "Contents/MacOS/ext"); }},
        {"executable is a link",
         [](const fs::path& e) {
             // The name in the plist still resolves, through the link, to a program outside the
             // bundle, so checking only that the file exists would not be enough.
             fs::remove(e / "Contents/MacOS/ext");
             fs::create_symlink("/bin/sh", e / "Contents/MacOS/ext");
         }},
        {"bundle is a link",
         [](const fs::path& e) {
             // The moved bundle stays complete behind the link, so a reader that followed it would
             // find nothing else wrong.
             fs::rename(e, e.parent_path() / "real");
             fs::create_directory_symlink(e.parent_path() / "real", e);
         }},
    };
    for (const auto& c : cases) {
        // A new directory for each case keeps one change from affecting the next, so a refusal
        // belongs to the case named in the message.
        TempDir dir;
        const fs::path ext = makeExtension(dir / "App.app");
        c.change(ext);
        auto bundle = ExtensionBundle::read(ext, kID);
        EXPECT_FALSE(bundle.ok()) << c.name;
        EXPECT_FALSE(bundle.error().empty()) << c.name;
    }
}
