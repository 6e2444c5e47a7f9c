#pragma once

#include "platform/codesign/BundleDirectory.h"
#include "platform/codesign/BundleScan.h"
#include "platform/codesign/CodeSignResult.h"

#include <string_view>

namespace qv::codesign {

// Lists and hashes everything in a bundle folder, through descriptors and without following
// any link. Fails with errSecCSResourceNotSupported on an item that is not a regular file,
// folder or link (a FIFO, socket or device) or whose name cannot be sealed, with
// errSecCSTooBig beyond the limits of BundleLayout, and with errSecCSResourcesInvalid when
// a file cannot be read.
class BundleScanner {
public:
    // `excluded`: the relative path of the bundle's own signature file, left out of the
    // listing when it is a regular file.
    static CodeSignResult<BundleScan> scan(const BundleDirectory& root, std::string_view excluded);
};

} // namespace qv::codesign
