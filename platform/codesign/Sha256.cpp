#include "platform/codesign/Sha256.h"

#include "platform/codesign/Sodium.h"

#include <cerrno>
#include <sodium.h>
#include <unistd.h>
#include <vector>

namespace qv::codesign {

Sha256::Digest Sha256::of(std::span<const uint8_t> bytes) {
    Sodium::ensureInitialized();
    Digest digest{};
    crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
    return digest;
}

std::optional<Sha256::Digest> Sha256::ofDescriptor(int fd) {
    Sodium::ensureInitialized();
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::vector<uint8_t> buffer(256 * 1024);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        crypto_hash_sha256_update(&state, buffer.data(), static_cast<unsigned long long>(n));
    }
    Digest digest{};
    crypto_hash_sha256_final(&state, digest.data());
    return digest;
}

} // namespace qv::codesign
