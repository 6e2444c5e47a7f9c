/*
 * Holds a fixed-size key and checks detached signatures with it through libsodium; both ways of
 * building one from outside data meet in fromBytes(), which enforces the length.
 */
#include "platform/codesign/PublicKey.h"

#include "platform/codesign/Hex.h"
#include "platform/codesign/Sodium.h"

#include <algorithm>
#include <sodium.h>

namespace qv::codesign {

std::optional<PublicKey> PublicKey::fromBytes(std::span<const uint8_t> bytes) {
    // Must come before the copy: longer input would write past the 32-byte array.
    if (bytes.size() != kSize) return std::nullopt;
    Bytes key{};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return PublicKey(key);
}

std::optional<PublicKey> PublicKey::fromHex(std::string_view text) {
    auto bytes = Hex::decode(text);
    if (!bytes) return std::nullopt;
    return fromBytes(*bytes);
}

std::string PublicKey::hex() const {
    return Hex::encode(bytes_);
}

bool PublicKey::verifies(std::span<const uint8_t> message, std::span<const uint8_t> signature) const {
    // libsodium is given no signature length and reads 64 bytes, so a shorter one must be refused
    // here.
    if (signature.size() != kSignatureSize) return false;
    Sodium::ensureInitialized();
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), bytes_.data()) == 0;
}

} // namespace qv::codesign
