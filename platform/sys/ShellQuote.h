#pragma once

#include <string>

namespace qv::sys {

// Words for a POSIX shell command line (/bin/sh -c), for the few places where running a
// command line is the job (a privileged command through pkexec).
class ShellQuote {
public:
    // The text as one shell word that stands for exactly itself: in single quotes, each
    // single quote written as '\'' (closed, escaped, reopened). No character inside single
    // quotes is special to the shell.
    static std::string word(const std::string& text);
};

} // namespace qv::sys
