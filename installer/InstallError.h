#pragma once

#include "installer/PayloadError.h"

#include <string>

namespace qv::installer {

// A failure of the installation, with the text the failure alert shows.
struct InstallError {
    enum class Kind { sourceMissing, copyFailed, verifyFailed, launchFailed, payload, other };
    Kind kind;
    std::string detail;
    std::string folder = {}; // copyFailed: the Applications folder

    static InstallError sourceMissing(std::string expectedPath) { return {Kind::sourceMissing, std::move(expectedPath)}; }
    // "Could not copy Quorvi.app to <folder>.\n\n<detail>"
    static InstallError copyFailed(const std::string& folder, std::string detail) {
        return {Kind::copyFailed, std::move(detail), folder};
    }
    static InstallError verifyFailed(std::string detail) { return {Kind::verifyFailed, std::move(detail)}; }
    static InstallError launchFailed(std::string detail) { return {Kind::launchFailed, std::move(detail)}; }
    // A payload error reaching the alert shows its own description.
    static InstallError payload(const PayloadError& error) { return {Kind::payload, error.description()}; }
    // Any other error (a program that could not be started): its text as it is.
    static InstallError other(std::string text) { return {Kind::other, std::move(text)}; }

    std::string description() const;
};

} // namespace qv::installer
