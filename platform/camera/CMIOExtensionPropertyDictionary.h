#pragma once

#include "platform/camera/CMIOExtensionProperty.h"
#include "platform/camera/CMIOExtensionPropertyState.h"

#include <map>

namespace qv::camera {

// A set of property states keyed by property; the base of the provider, device and stream
// property objects, which add typed accessors for the standard properties. Plain value type.
class CMIOExtensionPropertyDictionary {
public:
    using Dictionary = std::map<CMIOExtensionProperty, CMIOExtensionPropertyState>;

    CMIOExtensionPropertyDictionary() = default;
    explicit CMIOExtensionPropertyDictionary(Dictionary dictionary) : dictionary_(std::move(dictionary)) {}

    const Dictionary& propertiesDictionary() const { return dictionary_; }
    // Adds or replaces the state of a property; nothing removes it.
    void setPropertyState(const CMIOExtensionProperty& property, std::optional<CMIOExtensionPropertyState> state) {
        if (state) dictionary_[property] = std::move(*state);
        else dictionary_.erase(property);
    }
    const CMIOExtensionPropertyState* propertyState(const CMIOExtensionProperty& property) const {
        auto it = dictionary_.find(property);
        return it == dictionary_.end() ? nullptr : &it->second;
    }

protected:
    template <class T> std::optional<T> valueOf(const CMIOExtensionProperty& property) const {
        const auto* state = propertyState(property);
        return state ? state->as<T>() : std::nullopt;
    }
    template <class T> void setValue(const CMIOExtensionProperty& property, std::optional<T> value) {
        if (value) dictionary_[property] = CMIOExtensionPropertyState(CMIOExtensionPropertyValue(std::move(*value)));
        else dictionary_.erase(property);
    }

private:
    Dictionary dictionary_;
};

} // namespace qv::camera
