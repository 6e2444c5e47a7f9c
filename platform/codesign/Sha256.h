#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace qv::codesign {

// SHA-256 digests (libsodium's crypto_hash_sha256).
class Sha256 {
public:
    using Digest = std::array<uint8_t, 32>;

    static Digest of(std::span<const uint8_t> bytes);
    // The digest of everything readable from the descriptor's current offset to its end;
    // empty on a read error. The descriptor stays open.
    static std::optional<Digest> ofDescriptor(int fd);
};

} // namespace qv::codesign
