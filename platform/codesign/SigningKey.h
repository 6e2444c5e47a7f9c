#pragma once

#include "platform/codesign/CodeSignResult.h"
#include "platform/codesign/PublicKey.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

namespace qv::codesign {

// An Ed25519 signing key (an anchor's or a developer's), made from a 32-byte seed. The secret
// bytes are wiped when the key is destroyed; the key can be moved, not copied.
//
// Key file: the seed as 64 lower-case hexadecimal digits and a line feed, mode 0600. A
// public key file holds the public key the same way (mode 0644).
class SigningKey {
public:
    static constexpr size_t kSeedSize = 32;

    static SigningKey generate();
    static std::optional<SigningKey> fromSeed(std::span<const uint8_t> seed);
    static std::optional<SigningKey> fromSeedHex(std::string_view text);

    // Reads a key file (at most a few hundred bytes).
    static CodeSignResult<SigningKey> load(const std::filesystem::path& path);
    // Creates the key file; fails if the file exists.
    CodeSignStatus save(const std::filesystem::path& path) const;
    // Creates (or replaces) the public key file.
    CodeSignStatus savePublicKey(const std::filesystem::path& path) const;

    SigningKey(SigningKey&& other) noexcept;
    SigningKey& operator=(SigningKey&& other) noexcept;
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;
    ~SigningKey();

    const PublicKey& publicKey() const { return publicKey_; }
    std::array<uint8_t, PublicKey::kSignatureSize> sign(std::span<const uint8_t> message) const;
    // The seed as hexadecimal digits (the key file's content, without the line feed).
    std::string seedHex() const;

private:
    SigningKey(const std::array<uint8_t, kSeedSize>& seed);
    void wipe();

    std::array<uint8_t, kSeedSize> seed_{};
    std::array<uint8_t, 64> secret_{};
    PublicKey publicKey_;
};

} // namespace qv::codesign
