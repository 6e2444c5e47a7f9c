/*
 * Turns a bundle folder into a checked ExtensionBundle, and computes a digest that identifies its
 * signed build. read() goes from the outside in: folder, Info.plist, identifier, executable, and
 * the first check that fails supplies the reason returned. The constructor is private, so code
 * outside the class gets its first instance from a successful read(). signatureDigest() stands
 * apart: it needs only the path and does not require that read() has succeeded.
 */
#include "platform/extmanager/ExtensionBundle.h"

#include "platform/codesign/BundleLayout.h"
#include "platform/codesign/Hex.h"
#include "platform/codesign/Sha256.h"
#include "platform/io/UniqueFd.h"
#include "platform/plist/PlistXml.h"
#include "platform/sys/SafeFile.h"

#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <iterator>

namespace qv::extmanager {

namespace {

constexpr std::uintmax_t kMaxInfoPlistBytes = 1024 * 1024;

// A missing key and a value that is not a string both come back as an empty string, so callers
// have one case to test.
std::string text(const plist::Dictionary& dict, const std::string& key) {
    const plist::PlistValue* value = plist::find(dict, key);
    return value && value->string() ? *value->string() : std::string();
}

} // namespace

std::filesystem::path ExtensionBundle::locationInApplication(const std::filesystem::path& applicationBundle,
                                                             const std::string& identifier) {
    return applicationBundle / "Contents/Library/SystemExtensions" / (identifier + ".systemextension");
}

std::optional<std::string> ExtensionBundle::signatureDigest(const std::filesystem::path& bundle) {
    const auto path = bundle / codesign::BundleLayout::kSignaturePath;
    // Non-blocking and not through a link: a FIFO or a link planted there is no signature.
    io::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat file {};
    // The type is taken from the open descriptor, the same one that is hashed, so replacing the
    // file at that path in between cannot pair one file's check with another's digest.
    if (!fd || ::fstat(fd.get(), &file) != 0 || !S_ISREG(file.st_mode)) return std::nullopt;
    auto digest = codesign::Sha256::ofDescriptor(fd.get());
    if (!digest) return std::nullopt;
    return codesign::Hex::encode(*digest);
}

sys::Result<ExtensionBundle> ExtensionBundle::read(const std::filesystem::path& bundle,
                                                   const std::string& identifier) {
    auto fail = [](std::string reason) { return sys::Failure(std::move(reason)); };
    std::error_code ec;
    // symlink_status does not follow a final link, so a link to a bundle is refused just like a
    // missing folder.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(bundle, ec)))
        return fail("no extension bundle at " + bundle.string());
    const auto infoPath = bundle / "Contents/Info.plist";
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(infoPath, ec)))
        return fail("no Info.plist in " + bundle.string());
    const auto size = std::filesystem::file_size(infoPath, ec);
    if (ec || size > kMaxInfoPlistBytes) return fail("unreadable Info.plist in " + bundle.string());
    // The limit is given again because the file may have grown since its size was taken.
    auto read = sys::SafeFile::read(infoPath, kMaxInfoPlistBytes);
    if (!read) return fail("unreadable Info.plist in " + bundle.string() + ": " + read.error().why);
    const std::string& bytes = *read;
    auto dict = plist::PlistXml::parseDictionary(
        {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, kMaxInfoPlistBytes);
    if (!dict) return fail("unreadable Info.plist in " + bundle.string());

    OSSystemExtensionProperties properties;
    properties.url = bundle;
    properties.bundleIdentifier = text(*dict, "CFBundleIdentifier");
    properties.bundleVersion = text(*dict, "CFBundleVersion");
    properties.bundleShortVersion = text(*dict, "CFBundleShortVersionString");
    // A bundle without an identifier ends here too, unless the caller asked for an empty one.
    if (properties.bundleIdentifier != identifier)
        return fail("the bundle at " + bundle.string() + " is " + properties.bundleIdentifier + ", not " +
                    identifier);
    const std::string executableName = text(*dict, "CFBundleExecutable");
    // The name must be a single path component. Appending "/usr/bin/x" with operator/ would
    // discard the bundle path altogether, and "../x" would leave Contents/MacOS.
    if (executableName.empty() || executableName.find('/') != std::string::npos || executableName == "." ||
        executableName == "..")
        return fail("no CFBundleExecutable in " + infoPath.string());
    auto executable = bundle / "Contents/MacOS" / executableName;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(executable, ec)))
        return fail("no executable " + executable.string());
    return ExtensionBundle(std::move(properties), std::move(executable));
}

} // namespace qv::extmanager
