#pragma once

#include <filesystem>
#include <string>

namespace qv::codesign {

// What a valid signature by a trusted developer proves about a bundle (the keys
// kSecCodeInfoIdentifier and kSecCodeInfoTeamIdentifier of the platform's signing
// information).
struct SigningInformation {
    std::string identifier;
    std::string teamIdentifier;
    // The bundle folder and its main executable (relative: "Contents/MacOS/QuorviMac").
    std::filesystem::path bundlePath;
    std::string mainExecutable;
};

} // namespace qv::codesign
