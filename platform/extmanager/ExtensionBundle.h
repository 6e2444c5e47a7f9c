#pragma once

#include "platform/extmanager/OSSystemExtensionProperties.h"
#include "platform/sys/Result.h"

#include <filesystem>
#include <optional>
#include <string>

namespace qv::extmanager {

// A system-extension bundle on disk, <identifier>.systemextension: its Info.plist
// (CFBundleIdentifier, CFBundleExecutable, version strings) and main executable. Reading
// checks only the layout, not the signature. Any thread.
class ExtensionBundle {
public:
    // The folder of the extension `identifier` inside an application bundle.
    static std::filesystem::path locationInApplication(const std::filesystem::path& applicationBundle,
                                                       const std::string& identifier);

    // The bundle when it is a folder with a readable Info.plist (at most 1 MiB) naming
    // `identifier` and an executable Contents/MacOS/<CFBundleExecutable> that is a regular
    // file; otherwise the reason it is not.
    static sys::Result<ExtensionBundle> read(const std::filesystem::path& bundle,
                                             const std::string& identifier);

    // The build's identity: the SHA-256 (lower-case hex) of its signature file
    // (Contents/_CodeSignature/CodeResources), which lists the digest of every file of the bundle
    // and is signed over: two bundles with the same digest are the same signed build. Nothing
    // when the file is missing, not a regular file or unreadable.
    static std::optional<std::string> signatureDigest(const std::filesystem::path& bundle);

    const std::filesystem::path& path() const { return properties_.url; }
    const std::filesystem::path& executable() const { return executable_; }
    const OSSystemExtensionProperties& properties() const { return properties_; }

private:
    ExtensionBundle(OSSystemExtensionProperties properties, std::filesystem::path executable)
        : properties_(std::move(properties)), executable_(std::move(executable)) {}

    OSSystemExtensionProperties properties_;
    std::filesystem::path executable_;
};

} // namespace qv::extmanager
