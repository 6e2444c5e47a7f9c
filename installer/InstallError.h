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

    static InstallError sourceMissing(std::string expectedPath) {
        return {Kind::sourceMissing, std::move(expectedPath)};
    }
    // "Could not copy Quorvi.app to <folder>.\n\n<detail>"
    static InstallError copyFailed(const std::string& folder, std::string detail) {
        return {Kind::copyFailed, std::move(detail), folder};
    }
    static InstallError verifyFailed(std::string detail) { return {Kind::verifyFailed, std::move(detail)}; }
    static InstallError launchFailed(std::string detail) { return {Kind::launchFailed, std::move(detail)}; }
    // A payload error reaching the alert shows its own description, an untrusted one after a
    // sentence that says what it means.
    static InstallError payload(const PayloadError& error) {
        if (error.kind == PayloadError::Kind::untrusted)
            return {Kind::payload, kUntrustedLead + error.description()};
        return {Kind::payload, error.description()};
    }
    static constexpr const char* kUntrustedLead =
        "This Quorvi.app is not signed by Quorvi's developer (the signer of this installer, or of the "
        "Quorvi already installed), or it was changed after signing. Nothing was installed.\n\n";
    // Any other error (a program that could not be started): its text as it is.
    static InstallError other(std::string text) { return {Kind::other, std::move(text)}; }

    std::string description() const;
};

} // namespace qv::installer
