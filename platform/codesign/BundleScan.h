#pragma once

#include "platform/codesign/ResourceEntry.h"

#include <set>
#include <string>
#include <vector>

namespace qv::codesign {

// What a bundle folder holds, as BundleScanner found it.
class BundleScan {
public:
    // Every regular file and symbolic link, by relative path (the bundle's own signature
    // file excepted).
    ResourceMap files;
    // Every folder, by relative path.
    std::set<std::string> directories;
    // The outermost nested code bundles below Contents/ (see BundleLayout::isCodeBundleName),
    // in ascending order.
    std::vector<std::string> nestedCode;

    // Whether the symbolic link at `path` leads, through any further links, to a file or
    // folder of this bundle: its target and those of the links it passes through are
    // relative, never climb above the bundle folder ("..") and name something the bundle
    // holds. Resolved against this listing, so what is checked is what was hashed.
    bool linkStaysInside(const std::string& path) const;
};

} // namespace qv::codesign
