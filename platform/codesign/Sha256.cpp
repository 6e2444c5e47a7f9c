#include "platform/codesign/Sha256.h"

#include "platform/codesign/Sodium.h"
#include "platform/dispatch/Mutex.h"

#include <cerrno>
#include <deque>
#include <sys/stat.h>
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

namespace {

// Digests of files already read, keyed by what the kernel says of the file: the same device,
// inode, size and modification and change times (nanoseconds) mean the same content, since any
// write, truncation, rename over it or attribute change moves the change time, which no
// unprivileged process can set. Validating a large bundle again (each client connection of the
// camera service does) then costs a few fstat calls instead of reading every byte.
struct FileKey {
    dev_t device;
    ino_t inode;
    off_t size;
    int64_t modified;
    int64_t changed;
    bool operator==(const FileKey&) const = default;
};

std::optional<FileKey> keyOf(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileKey{st.st_dev, st.st_ino, st.st_size,
                   int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                   int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

class DigestCache {
public:
    static constexpr size_t kCapacity = 512;

    std::optional<Sha256::Digest> find(const FileKey& key) {
        dispatch::MutexLocker guard(lock_);
        for (const auto& [k, digest] : entries_)
            if (k == key) return digest;
        return std::nullopt;
    }
    void insert(const FileKey& key, const Sha256::Digest& digest) {
        dispatch::MutexLocker guard(lock_);
        for (auto& [k, d] : entries_)
            if (k.device == key.device && k.inode == key.inode) {
                k = key;
                d = digest;
                return;
            }
        if (entries_.size() == kCapacity) entries_.pop_front();
        entries_.emplace_back(key, digest);
    }

private:
    dispatch::Mutex lock_;
    std::deque<std::pair<FileKey, Sha256::Digest>> entries_ GUARDED_BY(lock_);
};

DigestCache& digestCache() {
    static DigestCache cache;
    return cache;
}

} // namespace

std::optional<Sha256::Digest> Sha256::ofDescriptor(int fd) {
    const auto before = keyOf(fd);
    const bool fromStart = ::lseek(fd, 0, SEEK_CUR) == 0;
    if (before && fromStart) {
        if (auto known = digestCache().find(*before)) {
            ::lseek(fd, 0, SEEK_END); // as if read to the end
            return known;
        }
    }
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
    // Only a file that did not change while it was read is remembered.
    if (before && fromStart && keyOf(fd) == before) digestCache().insert(*before, digest);
    return digest;
}

} // namespace qv::codesign
