/*
 * Saves a signing identity to a property list, loads it back and compares certificate, public key
 * and signing result. The refusals cover a key that does not belong to its certificate, damaged or
 * absent files, and a certificate request with a badly formed team identifier. Keys and
 * certificates come from a fresh TestAuthority in each test, and files go to a temporary folder.
 */
#include "platform/codesign/SigningIdentity.h"

#include "tests/platform/codesign/CodeSignTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace qv::codesign;
using namespace qv::codesign::testing;

TEST(SigningIdentityFile, SavesAndLoadsKeyAndCertificate) {
    TempDir dir;
    TestAuthority authority;
    const auto path = dir / "identity.plist";
    ASSERT_TRUE(authority.identity.save(path).ok());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits. Only the owner may read or write the file, since it holds
    // the private key.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto loaded = SigningIdentity::load(path);
    ASSERT_TRUE(loaded.ok()) << loaded.error().description();
    EXPECT_EQ(loaded->certificate(), authority.identity.certificate());
    EXPECT_EQ(loaded->key().publicKey(), authority.identity.key().publicKey());
    const std::vector<uint8_t> message = {1, 2, 3};
    // Equal signatures for the same bytes show that the private half survived too; this relies on
    // signing being deterministic.
    EXPECT_EQ(loaded->key().sign(message), authority.identity.key().sign(message));
}

TEST(SigningIdentityFile, RefusesMismatchedOrMalformedIdentities) {
    TempDir dir;
    TestAuthority authority;
    // A certificate for another key.
    auto mismatched = SigningIdentity::make(SigningKey::generate(), authority.identity.certificate());
    EXPECT_EQ(mismatched.error().code(), errSecParam);

    ASSERT_TRUE(authority.identity.save(dir / "good.plist").ok());
    // The truncated case is cut from a file that was really saved, so it starts as a genuine
    // identity and ends midway.
    const auto good = readFile(dir / "good.plist");
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"empty", ""},
        {"not a plist", "developer key"},
        {"truncated", good.substr(0, good.size() / 2)},
        {"unknown key", "<plist version=\"1.0\"><dict><key>X</key><string>y</string></dict></plist>"},
    };
    for (const auto& [name, content] : bad) {
        SCOPED_TRACE(name);
        writeFile(dir / "bad.plist", content);
        EXPECT_FALSE(SigningIdentity::load(dir / "bad.plist").ok());
    }
    EXPECT_FALSE(SigningIdentity::load(dir / "missing.plist").ok());
    // Anchor and key are both good here, which leaves the team identifier as the only reason to
    // refuse.
    EXPECT_EQ(
        Certificate::issue(authority.anchor, "SHORT", authority.identity.key().publicKey()).error().code(),
        errSecCSInvalidTeamIdentifier);
}
