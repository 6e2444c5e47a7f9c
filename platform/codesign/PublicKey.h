#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv::codesign {

// An Ed25519 public key: an anchor's, or a developer's in a certificate.
class PublicKey {
public:
    static constexpr size_t kSize = 32;
    static constexpr size_t kSignatureSize = 64;
    using Bytes = std::array<uint8_t, kSize>;

    explicit PublicKey(const Bytes& bytes) : bytes_(bytes) {}
    static std::optional<PublicKey> fromBytes(std::span<const uint8_t> bytes);
    // 64 hexadecimal digits.
    static std::optional<PublicKey> fromHex(std::string_view text);

    const Bytes& bytes() const { return bytes_; }
    std::string hex() const;

    // Whether `signature` is this key's Ed25519 signature of `message`.
    bool verifies(std::span<const uint8_t> message, std::span<const uint8_t> signature) const;

    bool operator==(const PublicKey&) const = default;

private:
    Bytes bytes_;
};

} // namespace qv::codesign
