// Makes the development anchor of a build tree, run once by cmake/QuorviSigning.cmake at
// configure time (before any of the project is built):
//
//   MakeDevAnchor DIR
//
// writes DIR/anchor.key (the Ed25519 seed as 64 hex digits, mode 0600) and DIR/anchor.pub
// (the public key as 64 hex digits), the key file formats of qv::codesign::SigningKey.
// Existing files are left alone. Exit status 0 on success.

#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string hex(const unsigned char* bytes, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

bool writeNew(const std::string& path, const std::string& content, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        std::fprintf(stderr, "cannot create %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    const bool ok = ::fchmod(fd, mode) == 0 &&
                    ::write(fd, content.data(), content.size()) == ssize_t(content.size()) &&
                    ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: MakeDevAnchor DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    const std::string keyPath = dir + "/anchor.key";
    const std::string pubPath = dir + "/anchor.pub";
    if (::access(keyPath.c_str(), F_OK) == 0) return 0;
    if (sodium_init() < 0) return 1;

    unsigned char seed[crypto_sign_SEEDBYTES];
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    randombytes_buf(seed, sizeof seed);
    crypto_sign_seed_keypair(pk, sk, seed);
    std::string seedText = hex(seed, sizeof seed) + "\n";
    const bool ok = writeNew(keyPath, seedText, 0600);
    sodium_memzero(seed, sizeof seed);
    sodium_memzero(sk, sizeof sk);
    sodium_memzero(seedText.data(), seedText.size());
    if (!ok) return 1;
    ::unlink(pubPath.c_str());
    return writeNew(pubPath, hex(pk, sizeof pk) + "\n", 0644) ? 0 : 1;
}
