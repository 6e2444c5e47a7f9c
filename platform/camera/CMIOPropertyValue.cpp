/*
 * Picks the reported size by the type the variant holds. Lists scale with their length, so three
 * object ids give 12 and two formats 16, while a text gives 8 whatever its length.
 */
#include "platform/camera/CMIOPropertyValue.h"

namespace qv::camera {

uint32_t propertyDataSize(const CMIOPropertyValue& value) {
    struct Size {
        uint32_t operator()(std::monostate) const { return 0; }
        uint32_t operator()(uint32_t) const { return 4; }
        uint32_t operator()(double) const { return 8; }
        uint32_t operator()(const std::string&) const { return 8; }
        uint32_t operator()(const std::vector<CMIOObjectID>& ids) const { return uint32_t(ids.size() * 4); }
        uint32_t operator()(const std::vector<CMIOStreamFormatInfo>& f) const { return uint32_t(f.size() * 8); }
    };
    return std::visit(Size{}, value);
}

} // namespace qv::camera
