#include "platform/codesign/StaticCode.h"
#include "platform/codesign/CodeSigner.h"

#include "tests/platform/codesign/CodeSignTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

using namespace qv::codesign;
using namespace qv::codesign::testing;

namespace {

constexpr SecCSFlags kStrict = kSecCSCheckNestedCode;

// Googletest builds a new fixture object for each test, so no bundle folder or signing key carries
// over from one to the next.
class StaticCodeCheck : public ::testing::Test {
protected:
    // Opens the bundle from its path on each call, so a result reflects what is on disk now. No
    // requirement is passed: only the seal is judged, not who signed it.
    CodeSignStatus validity(const fs::path& bundle, SecCSFlags flags = kStrict) {
        auto code = StaticCode::atPath(bundle);
        // A failure to open is returned like a failed validation, so callers compare one status
        // code either way.
        if (!code) return code.error();
        return code->checkValidity(flags, nullptr, authority.trust);
    }
    // Looks for an exact line anywhere in the details, because one change can produce several
    // lines and their order is not what these tests are about.
    bool hasDetail(const CodeSignStatus& status, const std::string& line) {
        for (const auto& d : status.details())
            if (d == line) return true;
        return false;
    }

    TempDir dir;
    TestAuthority authority;
};

} // namespace

TEST_F(StaticCodeCheck, SignedBundleIsValidAndReportsItsIdentity) {
    const auto app = makeBundle(dir / "App.app", "com.example.App", "App");
    auto signature = CodeSigner::sign(app, authority.identity);
    ASSERT_TRUE(signature.ok()) << signature.error().description();
    EXPECT_EQ(signature->identifier(), "com.example.App");
    EXPECT_EQ(signature->mainExecutable(), "Contents/MacOS/App");
    // The signature file is not among the three, as it cannot contain its own digest.
    EXPECT_EQ(signature->files().size(), 3u); // Info.plist, executable, resource

    EXPECT_TRUE(validity(app).ok()) << validity(app).description();
    auto info = StaticCode::atPath(app)->signingInformation(authority.trust);
    ASSERT_TRUE(info.ok()) << info.error().description();
    EXPECT_EQ(info->identifier, "com.example.App");
    EXPECT_EQ(info->teamIdentifier, kTeam);
    EXPECT_EQ(info->mainExecutable, "Contents/MacOS/App");

    // Relocatable: a copy elsewhere is the same signed code.
    fs::copy(app, dir / "Moved.app", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    EXPECT_TRUE(validity(dir / "Moved.app").ok());
}

// The Info.plist keeps saying com.example.App, so the name reported afterwards can only come from
// the signature.
TEST_F(StaticCodeCheck, IdentifierOptionOverridesTheInfoPlist) {
    const auto app = makeBundle(dir / "App.app", "com.example.App", "App");
    CodeSigner::Options options;
    options.identifier = "com.example.Other";
    ASSERT_TRUE(CodeSigner::sign(app, authority.identity, options).ok());
    EXPECT_EQ(StaticCode::atPath(app)->signingInformation(authority.trust)->identifier, "com.example.Other");
}

// An existing bundle without a signature opens and then fails validation, whereas a path with
// nothing there already fails in atPath.
TEST_F(StaticCodeCheck, UnsignedAndMissingCodeAreReported) {
    const auto app = makeBundle(dir / "App.app", "com.example.App", "App");
    EXPECT_EQ(validity(app).code(), errSecCSUnsigned);
    EXPECT_EQ(validity(app).message(), "code object is not signed at all");
    EXPECT_EQ(StaticCode::atPath(dir / "Nowhere.app").error().code(), errSecCSStaticCodeNotFound);
}

// Each case starts from a freshly signed, valid bundle and applies one change. Altered content,
// additions, removals and changed file types give errSecCSBadResource with a line naming the item.
// Damage to the signature file itself gives errSecCSSignatureFailed, and there no detail line is
// expected.
TEST_F(StaticCodeCheck, ChangedBundleFailsStrictValidation) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        OSStatus status;
        std::string detail; // relative to the bundle, after "<kind>: <bundle>/"
    };
    const std::vector<Case> cases = {
        {"modified file",
         [](const fs::path& a) { writeFile(a / "Contents/Resources/strings.txt", "changed\n"); },
         errSecCSBadResource, "file modified: Contents/Resources/strings.txt"},
        // Same size, modification time put back: what was read before must not be trusted.
        {"rewritten in place with its old time",
         [](const fs::path& a) {
             const auto file = a / "Contents/Resources/strings.txt";
             // The time has to be taken before the write and put back after it, otherwise the
             // changed timestamp alone could reveal the edit.
             const auto when = fs::last_write_time(file);
             auto text = readFile(file);
             // Flipping the lowest bit guarantees a different byte while the length stays the
             // same.
             text[0] = char(text[0] ^ 1);
             // Opening for both reading and writing keeps the rest of the file, where writing
             // alone would truncate it. The temporary stream closes at the end of this statement,
             // so the byte is flushed before the time is restored.
             std::fstream(file, std::ios::in | std::ios::out | std::ios::binary).write(text.data(), 1);
             fs::last_write_time(file, when);
         },
         errSecCSBadResource, "file modified: Contents/Resources/strings.txt"},
        {"modified executable",
         [](const fs::path& a) {
             // copy_file fails by default when the target exists, so the old executable goes
             // first.
             fs::remove(a / "Contents/MacOS/App");
             fs::copy_file("/bin/true", a / "Contents/MacOS/App");
         },
         errSecCSBadResource, "file modified: Contents/MacOS/App"},
        {"added file", [](const fs::path& a) { writeFile(a / "Contents/Resources/extra.txt", "x"); },
         errSecCSBadResource, "file added: Contents/Resources/extra.txt"},
        {"added beside the signature",
         [](const fs::path& a) { writeFile(a / "Contents/_CodeSignature/CodeRequirements", "x"); },
         errSecCSBadResource, "file added: Contents/_CodeSignature/CodeRequirements"},
        {"added at the top", [](const fs::path& a) { writeFile(a / "README", "x"); }, errSecCSBadResource,
         "file added: README"},
        {"removed file", [](const fs::path& a) { fs::remove(a / "Contents/Resources/strings.txt"); },
         errSecCSBadResource, "file missing: Contents/Resources/strings.txt"},
        {"file replaced by a link to an equal file",
         [](const fs::path& a) {
             // The link ends at identical bytes, so comparing content through the path would see
             // no difference; the seal has to record that the item was a regular file. copy.txt is
             // an addition as well, which is why the expected line is searched for among the
             // details.
             fs::copy_file(a / "Contents/Resources/strings.txt", a / "Contents/Resources/copy.txt");
             fs::remove(a / "Contents/Resources/strings.txt");
             fs::create_symlink("copy.txt", a / "Contents/Resources/strings.txt");
         },
         errSecCSBadResource, "file modified: Contents/Resources/strings.txt"},
        {"tampered signature file",
         [](const fs::path& a) {
             auto text = readFile(a / "Contents/_CodeSignature/CodeResources");
             // The 15 characters of com.example.App are replaced by 15 others, so the file keeps
             // its length and structure and only the signed content differs.
             text.replace(text.find("com.example.App"), 15, "com.example.Bad");
             writeFile(a / "Contents/_CodeSignature/CodeResources", text);
         },
         errSecCSSignatureFailed, ""},
        {"truncated signature file",
         [](const fs::path& a) {
             auto text = readFile(a / "Contents/_CodeSignature/CodeResources");
             writeFile(a / "Contents/_CodeSignature/CodeResources", text.substr(0, text.size() / 2));
         },
         errSecCSSignatureFailed, ""},
        {"signature file is a link",
         [](const fs::path& a) {
             // The bytes reached through the link are still the ones that were signed. The
             // signature is refused because its file must not be a link.
             fs::rename(a / "Contents/_CodeSignature/CodeResources", a / "Contents/Resources/sig");
             fs::create_symlink("../Resources/sig", a / "Contents/_CodeSignature/CodeResources");
         },
         errSecCSSignatureFailed, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto app = dir / (std::string(c.name) + ".app");
        makeBundle(app, "com.example.App", "App");
        ASSERT_TRUE(CodeSigner::sign(app, authority.identity).ok());
        // Also shows that the bundle was valid, so the failure below comes from the change.
        ASSERT_EQ(validity(app).code(), errSecSuccess); // read once before the change
        c.change(app);
        const auto status = validity(app);
        EXPECT_EQ(status.code(), c.status) << status.description();
        if (!c.detail.empty()) {
            const auto colon = c.detail.find(": ");
            // Puts the full bundle path into the expected line. For "file added: README" the colon
            // is at 10, so the first 12 characters stay as the prefix and README is appended to
            // the app path.
            const auto expected = c.detail.substr(0, colon + 2) + (app / c.detail.substr(colon + 2)).string();
            EXPECT_TRUE(hasDetail(status, expected)) << status.description();
        }
        // A bundle that fails validation must not report an identity, even when its certificate
        // comes from a trusted anchor.
        EXPECT_FALSE(StaticCode::atPath(app)->signingInformation(authority.trust).ok());
    }
}

// The outer signature lists the files of the nested bundle among its own, so a nested bundle
// cannot be exchanged or signed again without signing the outer one afterwards.
TEST_F(StaticCodeCheck, NestedBundleChangeFailsTheOuterBundle) {
    const auto app = makeSignedAppWithExtension(dir / "App.app", authority.identity);
    ASSERT_TRUE(validity(app).ok()) << validity(app).description();
    auto signature = StaticCode::atPath(app)->readSignature();
    ASSERT_TRUE(signature.ok());
    EXPECT_EQ(signature->nestedCode(), std::vector<std::string>{kExtensionFolder});
    // The outer signature seals the nested bundle's files and its signature.
    EXPECT_TRUE(
        signature->files().count(std::string(kExtensionFolder) + "/Contents/_CodeSignature/CodeResources"));

    // Changed and re-signed by someone else: valid on its own, yet the outer seal breaks.
    TestAuthority intruder;
    writeFile(app / kExtensionFolder / "Contents/Resources/strings.txt", "changed\n");
    EXPECT_EQ(validity(app / kExtensionFolder).code(), errSecCSBadResource);
    // Force is needed because the extension still carries its first signature. Signing rewrites
    // its CodeResources, and that is the file the outer seal then reports as modified.
    ASSERT_TRUE(CodeSigner::sign(app / kExtensionFolder, intruder.identity, signOptions(true)).ok());
    const auto status = validity(app);
    EXPECT_EQ(status.code(), errSecCSBadResource) << status.description();
    EXPECT_TRUE(
        hasDetail(status, "file modified: " +
                              (app / kExtensionFolder / "Contents/_CodeSignature/CodeResources").string()));
}

// Goes through three states of the extension: unsigned, signed but changed afterwards, and signed
// again by the deep option. The first two are refused with different codes, so a caller can tell a
// forgotten step from broken content.
TEST_F(StaticCodeCheck, NestedCodeMustBeSignedAndValidToSignTheOuterBundle) {
    const auto app = makeBundle(dir / "App.app", "com.example.App", "App");
    makeBundle(app / kExtensionFolder, "com.example.App.Extension", "com.example.App.Extension");
    auto unsignedNested = CodeSigner::sign(app, authority.identity);
    EXPECT_EQ(unsignedNested.error().code(), errSecCSUnsignedNestedCode);
    EXPECT_EQ(unsignedNested.error().details().front(),
              "In subcomponent: " + (app / kExtensionFolder).string());
    // A refused signing leaves no signature file behind, so the outer bundle still counts as
    // unsigned.
    EXPECT_FALSE(fs::exists(app / "Contents/_CodeSignature/CodeResources"));

    ASSERT_TRUE(CodeSigner::sign(app / kExtensionFolder, authority.identity).ok());
    writeFile(app / kExtensionFolder / "Contents/Resources/strings.txt", "changed\n");
    EXPECT_EQ(CodeSigner::sign(app, authority.identity).error().code(), errSecCSBadNestedCode);

    // --deep signs the nested code first.
    ASSERT_TRUE(CodeSigner::sign(app, authority.identity, signOptions(true, true)).ok());
    EXPECT_TRUE(validity(app).ok()) << validity(app).description();
    // Deep signing keeps the extension's own identifier and does not hand down that of the outer
    // bundle.
    EXPECT_EQ(StaticCode::atPath(app / kExtensionFolder)->signingInformation(authority.trust)->identifier,
              "com.example.App.Extension");
}

TEST_F(StaticCodeCheck, NestedSignatureIsCheckedOnItsOwnWithCheckNestedCode) {
    // A nested bundle whose own signature no longer verifies, sealed as such by the outer
    // signature: only the nested check notices.
    const auto app = makeSignedAppWithExtension(dir / "App.app", authority.identity);
    const auto nestedSignature = app / kExtensionFolder / "Contents/_CodeSignature/CodeResources";
    auto text = readFile(nestedSignature);
    text.replace(text.find("com.example.App.Extension"), 25, "com.example.App.Extensiom");
    writeFile(nestedSignature, text);
    EXPECT_EQ(CodeSigner::sign(app, authority.identity, signOptions(true)).error().code(),
              errSecCSBadNestedCode);

    // Sign the outer bundle around the broken nested one by hand.
    auto outer = StaticCode::atPath(app)->readSignature();
    ASSERT_TRUE(outer.ok());
    ResourceMap files = outer->files();
    auto digest =
        Sha256::of(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    files[std::string(kExtensionFolder) + "/Contents/_CodeSignature/CodeResources"] =
        ResourceEntry::file(digest);
    CodeSignature forged(outer->identifier(), outer->mainExecutable(), files, outer->nestedCode(),
                         authority.identity.certificate());
    forged.sign(authority.identity.key());
    writeFile(app / "Contents/_CodeSignature/CodeResources", *forged.toXml());

    EXPECT_TRUE(validity(app, kSecCSDefaultFlags).ok());
    const auto status = validity(app, kStrict);
    EXPECT_EQ(status.code(), errSecCSBadNestedCode) << status.description();
    EXPECT_EQ(status.details().front(), "In subcomponent: " + (app / kExtensionFolder).string());
}

// Without force the signer refuses even when nothing has changed. With force it seals the files as
// they are now, so content edited after the first signing becomes valid.
TEST_F(StaticCodeCheck, ExistingSignatureIsReplacedOnlyWhenForced) {
    const auto app = makeBundle(dir / "App.app", "com.example.App", "App");
    ASSERT_TRUE(CodeSigner::sign(app, authority.identity).ok());
    auto again = CodeSigner::sign(app, authority.identity);
    EXPECT_EQ(again.error().code(), errSecDuplicateItem);
    EXPECT_EQ(again.error().message(), "is already signed");
    writeFile(app / "Contents/Resources/strings.txt", "new content\n");
    ASSERT_TRUE(CodeSigner::sign(app, authority.identity, signOptions(true)).ok());
    EXPECT_TRUE(validity(app).ok());
}

// Links are judged by where they really lead, following other links on the way, and not by their
// text. "../../../outside.txt" goes from Contents/Resources to Contents, to the bundle, and then
// to the folder holding it. A target must also exist, which rules out dangling links.
TEST_F(StaticCodeCheck, LinksMustStayInsideTheBundle) {
    struct Case {
        const char* name;
        const char* link;   // in Contents/Resources
        const char* target; // link text
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"sibling file", "alias", "strings.txt", true},
        {"folder up and down", "alias", "../Info.plist", true},
        {"to a folder", "alias", "../MacOS", true},
        {"through another inside link", "alias", "up/Info.plist", true},
        {"absolute", "alias", "/etc/passwd", false},
        {"climbing out", "alias", "../../../outside.txt", false},
        {"dangling", "alias", "nothing-here", false},
        {"through a file", "alias", "strings.txt/x", false},
        // Read as text, Resources/up/../../outside.txt is Contents/outside.txt (which exists);
        // resolved, up is Contents, so ../.. leaves the bundle.
        {"climbing out through a link", "alias", "up/../../outside.txt", false},
    };
    // Exists so that the two links climbing out reach a real file and are refused for leaving the
    // bundle, not for dangling.
    writeFile(dir / "outside.txt", "outside\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto app = dir / (std::string(c.name) + ".app");
        makeBundle(app, "com.example.App", "App");
        // Leads from Resources to Contents. It stays inside and is present in every case, so on
        // its own it never blocks signing.
        fs::create_symlink("..", app / "Contents/Resources/up");
        writeFile(app / "Contents/outside.txt", "inside\n");
        fs::create_symlink(c.target, app / "Contents/Resources" / c.link);
        auto signature = CodeSigner::sign(app, authority.identity);
        if (c.allowed) {
            EXPECT_TRUE(signature.ok()) << signature.error().description();
            EXPECT_TRUE(validity(app).ok()) << validity(app).description();
        } else {
            // The signer is the one to refuse, so these bundles never get a signature to validate.
            EXPECT_EQ(signature.error().code(), errSecCSInvalidSymlink) << signature.error().description();
        }
    }

    // A sealed link changed afterwards to lead outside is a modified item.
    const auto app = dir / "Retargeted.app";
    makeBundle(app, "com.example.App", "App");
    fs::create_symlink("strings.txt", app / "Contents/Resources/alias");
    ASSERT_TRUE(CodeSigner::sign(app, authority.identity).ok());
    // create_symlink does not replace an existing entry, so the old link must be removed first.
    fs::remove(app / "Contents/Resources/alias");
    fs::create_symlink("/etc/passwd", app / "Contents/Resources/alias");
    EXPECT_EQ(validity(app).code(), errSecCSBadResource);
}

// Each broken bundle has its own status: an absent Info.plist is a bad bundle format, an
// unreadable one is a plist failure, and an absent executable differs from one that is not a
// regular file.
TEST_F(StaticCodeCheck, BundleWithoutUsableInfoOrExecutableIsNotSigned) {
    const auto noInfo = dir / "NoInfo.app";
    makeBundle(noInfo, "com.example.App", "App");
    fs::remove(noInfo / "Contents/Info.plist");
    EXPECT_EQ(CodeSigner::sign(noInfo, authority.identity).error().code(), errSecCSBadBundleFormat);

    const auto noExecutable = dir / "NoExecutable.app";
    makeBundle(noExecutable, "com.example.App", "App");
    fs::remove(noExecutable / "Contents/MacOS/App");
    EXPECT_EQ(CodeSigner::sign(noExecutable, authority.identity).error().code(), errSecCSNoMainExecutable);

    const auto linkedExecutable = dir / "LinkedExecutable.app";
    makeBundle(linkedExecutable, "com.example.App", "App");
    fs::rename(linkedExecutable / "Contents/MacOS/App", linkedExecutable / "Contents/MacOS/Real");
    // The link stays in the same folder and reaches the real program, which would be fine for a
    // resource. The main executable has to be a regular file itself.
    fs::create_symlink("Real", linkedExecutable / "Contents/MacOS/App");
    EXPECT_EQ(CodeSigner::sign(linkedExecutable, authority.identity).error().code(), errSecCSRegularFile);

    const auto badPlist = dir / "BadPlist.app";
    makeBundle(badPlist, "com.example.App", "App");
    writeFile(badPlist / "Contents/Info.plist", "<plist><dict><key>CFBundleExecutable</key>");
    EXPECT_EQ(CodeSigner::sign(badPlist, authority.identity).error().code(), errSecCSInfoPlistFailed);
}
