#pragma once

#include <string>

namespace qv::installer {

// Why a payload was not staged: its signature did not hold, the staged copy could not be
// made or moved into place, or the copy program could not be started at all.
struct PayloadError {
    enum class Kind { untrusted, stageFailed, cannotStart, downgrade };
    Kind kind;
    std::string text;
    // For stageFailed: the system's error number behind it (ENOSPC, EACCES...), or 0.
    int errorNumber = 0;

    static PayloadError untrusted(std::string text) { return {Kind::untrusted, std::move(text)}; }
    static PayloadError stageFailed(std::string text, int errorNumber = 0) {
        return {Kind::stageFailed, std::move(text), errorNumber};
    }
    static PayloadError cannotStart(std::string text) { return {Kind::cannotStart, std::move(text)}; }
    static PayloadError downgrade(std::string text) { return {Kind::downgrade, std::move(text)}; }

    // "untrusted payload: <text>", "staging failed: <text>", "downgrade refused: <text>; ...",
    // or the start error as it is.
    std::string description() const;
};

} // namespace qv::installer
