/*
 * Derives an Ed25519 key pair from a 32-byte seed and signs with it, whether the seed is random,
 * given as bytes or hexadecimal text, or read from a file. Each route ends in the private
 * constructor, and the local buffers that carried the seed are wiped once the key holds its own
 * copy.
 */
#include "platform/codesign/SigningKey.h"

#include "platform/codesign/Hex.h"
#include "platform/codesign/SecureFile.h"
#include "platform/codesign/Sodium.h"

#include <algorithm>
#include <sodium.h>

namespace qv::codesign {

namespace {

constexpr size_t kMaxKeyFileBytes = 1024;

PublicKey publicKeyOf(const std::array<uint8_t, SigningKey::kSeedSize>& seed,
                      std::array<uint8_t, 64>& secret) {
    Sodium::ensureInitialized();
    PublicKey::Bytes pk{};
    crypto_sign_seed_keypair(pk.data(), secret.data(), seed.data());
    return PublicKey(pk);
}

} // namespace

// publicKeyOf also fills secret_, so secret_ must be declared before publicKey_: its zero
// initializer would otherwise run later and erase the secret key.
SigningKey::SigningKey(const std::array<uint8_t, kSeedSize>& seed)
    : seed_(seed), publicKey_(publicKeyOf(seed_, secret_)) {}

SigningKey SigningKey::generate() {
    Sodium::ensureInitialized();
    std::array<uint8_t, kSeedSize> seed{};
    randombytes_buf(seed.data(), seed.size());
    SigningKey key(seed);
    sodium_memzero(seed.data(), seed.size());
    return key;
}

std::optional<SigningKey> SigningKey::fromSeed(std::span<const uint8_t> seed) {
    if (seed.size() != kSeedSize) return std::nullopt;
    std::array<uint8_t, kSeedSize> bytes{};
    std::copy(seed.begin(), seed.end(), bytes.begin());
    SigningKey key(bytes);
    sodium_memzero(bytes.data(), bytes.size());
    return key;
}

std::optional<SigningKey> SigningKey::fromSeedHex(std::string_view text) {
    auto bytes = Hex::decode(text);
    if (!bytes) return std::nullopt;
    auto key = fromSeed(*bytes);
    sodium_memzero(bytes->data(), bytes->size());
    return key;
}

CodeSignResult<SigningKey> SigningKey::load(const std::filesystem::path& path) {
    auto text = SecureFile::read(path, kMaxKeyFileBytes);
    if (!text) return sys::Failure(text.error());
    auto key = fromSeedHex(*text);
    // Wiped before the check, so the text of a malformed file is cleared as well.
    sodium_memzero(text->data(), text->size());
    if (!key) return sys::Failure(CodeSignStatus(errSecParam, "not a signing key file: " + path.string()));
    return std::move(*key);
}

CodeSignStatus SigningKey::save(const std::filesystem::path& path) const {
    std::string text = seedHex() + "\n";
    // An existing file makes this fail, so a saved seed is not overwritten; savePublicKey may
    // replace its file because the public key can be derived again.
    auto status = SecureFile::create(path, text, 0600);
    sodium_memzero(text.data(), text.size());
    return status;
}

CodeSignStatus SigningKey::savePublicKey(const std::filesystem::path& path) const {
    return SecureFile::replace(path, publicKey_.hex() + "\n", 0644);
}

SigningKey::SigningKey(SigningKey&& other) noexcept
    : seed_(other.seed_), secret_(other.secret_), publicKey_(other.publicKey_) {
    // Moving an array copies its bytes, so the source must be wiped explicitly; it keeps its
    // public key but can no longer sign for it.
    other.wipe();
}

SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
    // Without this test a self-move would wipe the key it has to keep.
    if (this != &other) {
        seed_ = other.seed_;
        secret_ = other.secret_;
        publicKey_ = other.publicKey_;
        other.wipe();
    }
    return *this;
}

SigningKey::~SigningKey() {
    wipe();
}

void SigningKey::wipe() {
    // A plain fill of memory that is about to die may be optimized away; sodium_memzero is not.
    sodium_memzero(seed_.data(), seed_.size());
    sodium_memzero(secret_.data(), secret_.size());
}

std::array<uint8_t, PublicKey::kSignatureSize> SigningKey::sign(std::span<const uint8_t> message) const {
    Sodium::ensureInitialized();
    std::array<uint8_t, PublicKey::kSignatureSize> signature{};
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_.data());
    return signature;
}

std::string SigningKey::seedHex() const {
    return Hex::encode(seed_);
}

} // namespace qv::codesign
