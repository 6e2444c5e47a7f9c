/*
 * Keeps the login item as a desktop file and works out its status from that file on each call,
 * with nothing cached. Registering writes the whole text anew, so an earlier Hidden=true is gone
 * afterwards. Status, registering and unregistering share the path that entryPath builds from the
 * environment at call time, so changing XDG_CONFIG_HOME or HOME in between points them at a
 * different file.
 */
#include "platform/sys/LoginItem.h"

#include "platform/sys/SafeFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <unistd.h>

namespace qv::sys {

namespace {

constexpr size_t kMaxEntryBytes = 64 * 1024;

std::filesystem::path configHome() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg == '/') return xdg;
    const char* home = std::getenv("HOME");
    // With HOME unset or empty the result is "/.config", so the path stays absolute.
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
            // Any other group header ends the main group, so a Hidden key under "[Desktop Action
            // New]" does not count.
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup) continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        // The first Hidden key of the group decides and later ones are not looked at. Blanks
        // around key and value are ignored, but case matters: "Hidden = true" hides the entry,
        // "Hidden=True" does not.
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
    for (char c : program) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        // A single percent sign would start a field code in an Exec value; doubled, it stands for
        // itself.
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // The general string escapes, applied when the file is read before the quoting rule.
    std::string value;
    // This pass must come second, since it also doubles the backslashes added above. A dollar sign
    // in the path becomes \$ in the first pass and \\$ here, and reading the file undoes the two
    // in reverse.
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
    // Anything but a regular file of ours (a FIFO, a link, a directory) is no entry.
    auto text = SafeFile::read(entryPath(), kMaxEntryBytes);
    if (!text) return notRegistered;
    return saysHidden(*text) ? notRegistered : enabled;
}

Result<bool> LoginItem::registerItem() const {
    const auto path = entryPath();
    std::error_code ec;
    // A folder that already exists sets no error, so registering again goes on to rewrite the
    // entry.
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return Result<bool>::failure("cannot create " + path.parent_path().string() + ": " + ec.message());
    if (auto written = SafeFile::replace(path, entryText(), 0644); !written)
        return Result<bool>::failure(written.error());
    return true;
}

Result<bool> LoginItem::unregisterItem() const {
    const auto path = entryPath();
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return Result<bool>::failure("cannot remove " + path.string() + ": " + std::strerror(errno));
    return true;
}

} // namespace qv::sys
