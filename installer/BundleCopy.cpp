/*
 * Copies a bundle tree entry by entry, opening what lies below the top relative to its already
 * open parent folder. copy checks the source, creates the target and hands both descriptors to
 * copyFolder, which recurses into folders, gives regular files to copyFile and recreates the links
 * that staysInside accepts. The first error ends the whole walk and travels up unchanged, made by
 * failed from errno or by refused for content that is not allowed.
 */
#include "installer/BundleCopy.h"

#include "platform/io/UniqueFd.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qv::installer {

namespace fs = std::filesystem;

namespace {

using Error = BundleCopy::Error;
using Copied = sys::Result<void, Error>;

// errno is saved first, because building the text allocates and may change it; errorNumber and the
// message then speak of the same failure.
sys::Failure<Error> failed(const std::string& what) {
    const int error = errno;
    return sys::Failure(Error{false, error, what + ": " + std::strerror(error)});
}

sys::Failure<Error> refused(std::string text) {
    return sys::Failure(Error{true, 0, std::move(text)});
}

std::string kindOf(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "a special file";
}

// Whether a relative link at `entry` (relative to the bundle) with this target stays inside.
bool staysInside(const fs::path& entry, const fs::path& target) {
    if (target.empty() || target.is_absolute()) return false;
    // Counts folders from the bundle's parent. For the entry Quorvi.app/Contents/link the depth
    // starts at 2: the target ../x goes to 1 and back to 2 and is accepted, ../../x reaches 0 and
    // is refused. The test runs at each step up, so ../../Quorvi.app/x is refused too, although it
    // would end inside.
    int depth = 0;
    for (const auto& part : entry.parent_path()) {
        if (part == "." || part.empty()) continue;
        ++depth;
    }
    for (const auto& part : target) {
        if (part == "." || part.empty()) continue;
        if (part == "..") {
            if (--depth < 1) return false; // the bundle's own folder is depth 1
        } else {
            ++depth;
        }
    }
    return true;
}

Copied copyFile(int fromDir, const char* name, int toDir, mode_t mode, const std::string& shown) {
    // O_NONBLOCK keeps the open from waiting if the entry has become a FIFO since copyFolder
    // looked at it, and the fstat below checks the type of what was really opened.
    io::UniqueFd in(::openat(fromDir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in) return failed((shown));
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return failed((shown));
    if (!S_ISREG(st.st_mode)) return refused(shown + ": changed while being copied");
    const mode_t normalised = (mode & 0111) ? 0755 : 0644;
    io::UniqueFd out(::openat(toDir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return failed((shown));
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed((shown));
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out.get(), buffer.data() + done, size_t(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return failed((shown)); // ENOSPC: "No space left on device"
            done += w;
        }
    }
    // fchmod ignores the umask, unlike the mode given to openat, and comes after the data, so a
    // half-written file does not have its final mode. fsync brings out write errors the system had
    // put off.
    if (::fchmod(out.get(), normalised) != 0 || ::fsync(out.get()) != 0) return failed((shown));
    return {};
}

Copied copyFolder(int fromDir, int toDir, const fs::path& relative) {
    // closedir closes the descriptor behind its stream, so it gets a duplicate and fromDir stays
    // usable below. Reading the names first means no stream is held open during the recursion.
    DIR* dir = ::fdopendir(::dup(fromDir));
    if (!dir) return failed((relative.string()));
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    for (const auto& name : names) {
        const fs::path entry = relative / name;
        struct stat st {};
        if (::fstatat(fromDir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failed((entry.string()));
        if (S_ISDIR(st.st_mode)) {
            if (::mkdirat(toDir, name.c_str(), 0700) != 0) return failed((entry.string()));
            io::UniqueFd from(
                ::openat(fromDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            io::UniqueFd to(::openat(toDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!from || !to) return failed((entry.string()));
            if (auto copied = copyFolder(from.get(), to.get(), entry); !copied) return copied;
            if (::fchmod(to.get(), 0755) != 0) return failed((entry.string()));
        } else if (S_ISREG(st.st_mode)) {
            if (auto copied = copyFile(fromDir, name.c_str(), toDir, st.st_mode, entry.string()); !copied)
                return copied;
        } else if (S_ISLNK(st.st_mode)) {
            std::vector<char> target(4096);
            const ssize_t n = ::readlinkat(fromDir, name.c_str(), target.data(), target.size());
            // readlinkat cuts a long target without saying so and adds no terminator. A completely
            // filled buffer may hold a cut target, so it counts as a failure.
            if (n < 0 || size_t(n) == target.size()) return failed((entry.string()));
            const std::string text(target.data(), size_t(n));
            if (!staysInside(entry, text))
                return refused(entry.string() + ": the symbolic link leaves the bundle (-> " + text + ")");
            if (::symlinkat(text.c_str(), toDir, name.c_str()) != 0) return failed((entry.string()));
        } else {
            return refused(entry.string() + ": " + kindOf(st.st_mode) + " is not allowed in a bundle");
        }
    }
    return {};
}

} // namespace

Copied BundleCopy::copy(const fs::path& from, const fs::path& to) {
    const std::string name = from.filename().string();
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return failed((from.string()));
    if (S_ISLNK(st.st_mode)) return refused(name + " is a symbolic link");
    if (!S_ISDIR(st.st_mode)) return refused(name + " is not a folder");
    io::UniqueFd source(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!source) return failed((from.string()));
    if (::mkdir(to.c_str(), 0700) != 0) return failed((to.string()));
    io::UniqueFd target(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!target) return failed((to.string()));
    // The bundle's name starts each entry path: it makes error texts read Quorvi.app/Contents/x
    // and is the depth 1 that staysInside counts from.
    if (auto copied = copyFolder(source.get(), target.get(), name); !copied) return copied;
    if (::fchmod(target.get(), 0755) != 0) return failed((to.string()));
    return {};
}

} // namespace qv::installer
