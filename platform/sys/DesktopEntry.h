#pragma once

#include "platform/sys/Result.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::sys {

// A desktop entry of type Application (the freedesktop.org Desktop Entry format), as menus,
// launchers and the autostart folder read it. Values are written with the format's escapes;
// `exec` is an argument vector, quoted by the Exec key's rules, so that any path (spaces,
// quotes, '$', backslashes, '%') reaches the program as it is.
struct DesktopEntry {
    std::string name;
    std::vector<std::string> exec;
    std::string comment;         // omitted when empty
    bool noDisplay = false;      // NoDisplay=true: not shown in menus
    std::vector<std::pair<std::string, std::string>> extraKeys; // written as given, escaped

    // The file's text: "[Desktop Entry]", Type, Name, Comment, Exec, NoDisplay, the extra keys.
    std::string text() const;

    // Writes text() to `file` through a temporary file in the same folder and a rename, the
    // folder created when missing. Fails with the reason when it cannot.
    Result<void> writeTo(const std::filesystem::path& file) const;

    // One argument of an Exec value, before the string escapes: left bare when it holds no
    // reserved character, else in double quotes with '"', '`', '$' and '\' escaped by a
    // backslash; '%' is doubled either way (a lone '%' starts a field code).
    static std::string quoteExecArgument(std::string_view argument);
    // The whole Exec value: the quoted arguments joined by spaces, then the string escapes.
    static std::string execValue(const std::vector<std::string>& argv);
    // The string escapes of every value: '\' as "\\", line feed "\n", tab "\t", carriage
    // return "\r", a leading space "\s".
    static std::string escapeValue(std::string_view value);
};

} // namespace qv::sys
