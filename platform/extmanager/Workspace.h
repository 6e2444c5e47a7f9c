#pragma once

#include <functional>
#include <optional>
#include <string>

namespace qv::extmanager {

// Opening URLs with the desktop's handler (the platform's workspace): `xdg-open URL`, which
// counts as opened when it exits with status 0 within five seconds. Any thread; blocks
// while the handler starts.
class Workspace {
public:
    // The text as a URL, or nothing when it is not one: a scheme (a letter, then letters,
    // digits, '+', '-' or '.'), ':', then at least one character, none of them a control
    // character or a space.
    static std::optional<std::string> url(const std::string& text);

    // Whether the URL was opened.
    static bool openURL(const std::string& url);

    // For tests: replaces the desktop handler (an empty function restores it).
    static void setOpenerForTesting(std::function<bool(const std::string&)> opener);
};

} // namespace qv::extmanager
