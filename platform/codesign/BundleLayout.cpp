/*
 * Decides by string checks alone which names, paths and identifiers fit a bundle, without touching
 * the disk. The scanner passes the names it reads through isSealableName and spots nested bundles
 * with isCodeBundleName. isSealablePath applies the same name rule to each component of a path.
 */
#include "platform/codesign/BundleLayout.h"

#include "platform/text/Utf8.h"

#include <array>
#include <cstdint>

namespace qv::codesign {

std::string BundleLayout::executablePath(std::string_view name) {
    return std::string(kExecutableFolder) + "/" + std::string(name);
}

bool BundleLayout::isCodeBundleName(std::string_view name) {
    static constexpr std::array<std::string_view, 7> kExtensions = {
        ".app", ".appex", ".systemextension", ".xpc", ".framework", ".bundle", ".plugin"};
    for (auto ext : kExtensions)
        if (name.size() > ext.size() && name.substr(name.size() - ext.size()) == ext) return true;
    return false;
}

bool BundleLayout::isSealableName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char ch : name) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and fail the < 0x20
        // test without this cast.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F || c == '/') return false;
    }
    return text::isValidUtf8(name);
}

bool BundleLayout::isSealablePath(std::string_view path) {
    if (path.empty() || path.size() > kMaxPathBytes) return false;
    size_t start = 0;
    for (;;) {
        const size_t slash = path.find('/', start);
        const auto part =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // Leading, trailing and doubled slashes fail here, as each yields an empty component: "a/"
        // splits into "a" and "".
        if (!isSealableName(part)) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

bool BundleLayout::isValidIdentifier(std::string_view identifier) {
    if (identifier.empty() || identifier.size() > 255) return false;
    for (char c : identifier) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

} // namespace qv::codesign
