/*
 * Gives a provider's manufacturer and name typed accessors over the inherited dictionary of
 * property states, which stays the single place where the values are kept.
 */
#pragma once

#include "platform/camera/CMIOExtensionPropertyDictionary.h"

namespace qv::camera {

// Properties of a provider.
class CMIOExtensionProviderProperties : public CMIOExtensionPropertyDictionary {
public:
    using CMIOExtensionPropertyDictionary::CMIOExtensionPropertyDictionary;

    std::optional<std::string> manufacturer() const {
        return valueOf<std::string>(CMIOExtensionPropertyProviderManufacturer);
    }
    // Passing nullopt erases the key from the dictionary rather than storing a state without a
    // value.
    void setManufacturer(std::optional<std::string> v) { setValue(CMIOExtensionPropertyProviderManufacturer, v); }
    std::optional<std::string> name() const { return valueOf<std::string>(CMIOExtensionPropertyProviderName); }
    void setName(std::optional<std::string> v) { setValue(CMIOExtensionPropertyProviderName, v); }
};

} // namespace qv::camera
