/*
 * Keeps a desktop entry in the user's autostart folder and reads back whether it is active.
 * registerItem, unregisterItem and status each work out the location afresh through entryPath and
 * configHome, so they follow the environment at the time of the call. registerItem writes
 * entryText to a temporary file and renames it into place; entryText passes the program path
 * through execValue, which escapes it for the Exec line. The object caches no status: the file
 * itself is the record.
 */
#include "platform/sys/LoginItem.h"

#include "platform/io/UniqueFd.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace qv::sys {

namespace {

// Bounds what status reads into memory; a Hidden line beyond this many bytes goes unseen.
constexpr size_t kMaxEntryBytes = 64 * 1024;

std::filesystem::path configHome() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg == '/') return xdg;
    const char* home = std::getenv("HOME");
    // With HOME unset or empty the folder is /.config.
    return std::filesystem::path(home && *home ? home : "/") / ".config";
}

std::string trimmed(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Whether the [Desktop Entry] group of the text says Hidden=true.
bool saysHidden(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    bool inMainGroup = false;
    while (std::getline(in, line)) {
        line = trimmed(line);
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            // Any other group header switches this off again, so a Hidden key in a later group has
            // no effect.
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup) continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        // The first Hidden key decides and later ones are not looked at. The comparison is exact:
        // "True" or "1" leaves the entry enabled.
        if (trimmed(line.substr(0, eq)) == "Hidden") return trimmed(line.substr(eq + 1)) == "true";
    }
    return false;
}

} // namespace

LoginItem::LoginItem(std::string identifier, std::filesystem::path program)
    : identifier_(std::move(identifier)), program_(std::move(program)) {}

std::filesystem::path LoginItem::entryPath() const {
    return configHome() / "autostart" / (identifier_ + ".desktop");
}

std::string LoginItem::execValue(const std::string& program) {
    // Quoting rule of the Exec key: one argument in double quotes.
    std::string quoted = "\"";
    // The path /a$b becomes "/a\$b" here, quotes included, and "/a\\$b" after the second pass. A
    // percent sign is doubled because a single one would start a field code.
    for (char c : program) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // The general string escapes, applied when the file is read before the quoting rule.
    std::string value;
    for (char c : quoted) {
        switch (c) {
        case '\\': value += "\\\\"; break;
        case '\n': value += "\\n"; break;
        case '\t': value += "\\t"; break;
        case '\r': value += "\\r"; break;
        default: value += c;
        }
    }
    return value;
}

std::string LoginItem::entryText() const {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Quorvi\n"
           "Comment=iPhone camera for this computer\n"
           "Exec=" +
           execValue(program_.string()) +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

LoginItem::Status LoginItem::status() const {
    std::ifstream in(entryPath(), std::ios::binary);
    if (!in) return notRegistered;
    std::string text(kMaxEntryBytes, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Cut to the bytes really read, so the zero filling of the buffer never reaches the parser.
    text.resize(static_cast<size_t>(in.gcount()));
    return saysHidden(text) ? notRegistered : enabled;
}

Result<bool> LoginItem::registerItem() const {
    const auto path = entryPath();
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return Result<bool>::failure("cannot create " + path.parent_path().string() + ": " + ec.message());
    // The temporary file sits in the target folder because rename cannot cross file systems; the
    // pid keeps two processes from writing to the same one.
    const auto temp = path.string() + ".tmp." + std::to_string(::getpid());
    io::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return Result<bool>::failure("cannot write " + temp + ": " + std::strerror(errno));
    const std::string text = entryText();
    size_t done = 0;
    // One write may take only part of the text, so done marks where the next one continues.
    while (done < text.size()) {
        ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The reason is copied before unlink can change errno.
            std::string reason = std::strerror(errno);
            ::unlink(temp.c_str());
            return Result<bool>::failure("cannot write " + temp + ": " + reason);
        }
        done += static_cast<size_t>(n);
    }
    // The data is flushed before the rename, so that after a system crash the final name does not
    // stand for an empty or partial file. Until the rename succeeds, an earlier entry stays as it
    // was.
    if (::fsync(fd.get()) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
        std::string reason = std::strerror(errno);
        ::unlink(temp.c_str());
        return Result<bool>::failure("cannot write " + path.string() + ": " + reason);
    }
    return true;
}

Result<bool> LoginItem::unregisterItem() const {
    const auto path = entryPath();
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return Result<bool>::failure("cannot remove " + path.string() + ": " + std::strerror(errno));
    return true;
}

} // namespace qv::sys
