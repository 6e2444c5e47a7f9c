/*
 * Reads a bundle's Info.plist into a dictionary and picks text values from it; text works on the
 * dictionary that read returned. A missing, oversized, malformed or wrongly typed input gives
 * nullopt, so callers cannot tell these cases apart.
 */
#include "installer/BundleInfo.h"

#include "platform/plist/PlistXml.h"
#include "platform/sys/SafeFile.h"

namespace qv::installer {

namespace {
constexpr size_t kMaxInfoPlistBytes = 1024 * 1024;
}

std::optional<plist::Dictionary> BundleInfo::read(const std::filesystem::path& bundle) {
    auto bytes = sys::SafeFile::read(bundle / "Contents/Info.plist", kMaxInfoPlistBytes);
    if (!bytes) return std::nullopt;
    auto value = plist::PlistXml::parse(*bytes, kMaxInfoPlistBytes);
    if (!value || !value->isDictionary()) return std::nullopt;
    return *value->dictionary();
}

std::optional<std::string> BundleInfo::text(const plist::Dictionary& info, const std::string& key) {
    auto it = info.find(key);
    if (it == info.end() || !it->second.isString()) return std::nullopt;
    return *it->second.string();
}

} // namespace qv::installer
