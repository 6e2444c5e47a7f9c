#pragma once

#include <string>

namespace qv::installer {

// Why a payload was not staged: its signature did not hold, the staged copy could not be
// made or moved into place, or the copy program could not be started at all.
struct PayloadError {
    enum class Kind { untrusted, stageFailed, cannotStart };
    Kind kind;
    std::string text;

    static PayloadError untrusted(std::string text) { return {Kind::untrusted, std::move(text)}; }
    static PayloadError stageFailed(std::string text) { return {Kind::stageFailed, std::move(text)}; }
    static PayloadError cannotStart(std::string text) { return {Kind::cannotStart, std::move(text)}; }

    // "untrusted payload: <text>", "staging failed: <text>", or the start error as it is.
    std::string description() const;
};

} // namespace qv::installer
