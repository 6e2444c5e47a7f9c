#pragma once

#include <filesystem>
#include <string>

namespace qv::extmanager {

// What the manager tells about an extension bundle (the platform's
// OSSystemExtensionProperties): where it is, its identifier and its version strings from
// the bundle's Info.plist (empty when absent). A plain value.
struct OSSystemExtensionProperties {
    std::filesystem::path url;
    std::string bundleIdentifier;
    std::string bundleVersion;      // CFBundleVersion
    std::string bundleShortVersion; // CFBundleShortVersionString
};

} // namespace qv::extmanager
