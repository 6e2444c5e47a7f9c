/*
 * Quotes text for the shell in one pass; empty text still gives ''.
 */
#include "platform/sys/ShellQuote.h"

namespace qv::sys {

std::string ShellQuote::word(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += '\'';
    return out;
}

} // namespace qv::sys
