#pragma once

#include <string>
#include <string_view>

namespace qv::codesign {

// Where things are in a bundle (the macOS layout, kept as is):
//   X.app/Contents/Info.plist, X.app/Contents/MacOS/<CFBundleExecutable>,
//   X.app/Contents/_CodeSignature/CodeResources (the signature),
//   nested code such as X.app/Contents/Library/SystemExtensions/Y.systemextension.
class BundleLayout {
public:
    static constexpr std::string_view kSignaturePath = "Contents/_CodeSignature/CodeResources";
    static constexpr std::string_view kInfoPlistPath = "Contents/Info.plist";
    static constexpr std::string_view kExecutableFolder = "Contents/MacOS";

    // Limits of what a bundle may hold.
    static constexpr size_t kMaxEntries = 100000;
    static constexpr size_t kMaxDepth = 64;
    static constexpr size_t kMaxPathBytes = 4096;
    static constexpr size_t kMaxInfoPlistBytes = 1024 * 1024;
    static constexpr size_t kMaxSignatureBytes = 32 * 1024 * 1024;

    // "Contents/MacOS/" + name.
    static std::string executablePath(std::string_view name);
    // A folder name that makes a code bundle of its own: *.app, *.appex, *.systemextension,
    // *.xpc, *.framework, *.bundle, *.plugin (with a non-empty stem).
    static bool isCodeBundleName(std::string_view name);
    // A path relative to the bundle: components separated by single slashes, none empty,
    // "." or "..", each valid UTF-8 without control characters, at most kMaxPathBytes.
    static bool isSealablePath(std::string_view path);
    // One file name as isSealablePath requires of a component.
    static bool isSealableName(std::string_view name);
    // A signing identifier: 1 to 255 characters, letters, digits, '.', '-' and '_'.
    static bool isValidIdentifier(std::string_view identifier);
};

} // namespace qv::codesign
