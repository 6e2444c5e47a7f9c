#include "platform/sys/DesktopEntry.h"

#include "platform/sys/SafeFile.h"

#include <system_error>

namespace qv::sys {

namespace fs = std::filesystem;

std::string DesktopEntry::quoteExecArgument(std::string_view argument) {
    // The characters the format reserves: an argument holding any of them must be quoted.
    static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    const bool quote = argument.empty() || argument.find_first_of(reserved) != std::string_view::npos;
    std::string out;
    if (quote) out += '"';
    for (char c : argument) {
        if (c == '%') {
            out += "%%";
            continue;
        }
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
        out += c;
    }
    if (quote) out += '"';
    return out;
}

std::string DesktopEntry::escapeValue(std::string_view value) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        // Only a space at the very start needs the escape; later ones stand as they are.
        case ' ': out += i == 0 ? "\\s" : " "; break;
        default: out += c;
        }
    }
    return out;
}

std::string DesktopEntry::execValue(const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& argument : argv) {
        if (!line.empty()) line += ' ';
        line += quoteExecArgument(argument);
    }
    // Escaping comes last and doubles the backslashes that quoting added: a$b becomes "a\$b" and
    // then "a\\$b".
    return escapeValue(line);
}

std::string DesktopEntry::text() const {
    std::string out = "[Desktop Entry]\nType=Application\n";
    out += "Name=" + escapeValue(name) + "\n";
    if (!comment.empty()) out += "Comment=" + escapeValue(comment) + "\n";
    out += "Exec=" + execValue(exec) + "\n";
    if (noDisplay) out += "NoDisplay=true\n";
    for (const auto& [key, value] : extraKeys) out += key + "=" + escapeValue(value) + "\n";
    return out;
}

Result<void> DesktopEntry::writeTo(const fs::path& file) const {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    return SafeFile::replace(file, text(), 0644);
}

} // namespace qv::sys
