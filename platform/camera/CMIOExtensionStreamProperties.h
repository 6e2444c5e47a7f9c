/*
 * Gives typed access to the properties of a stream, each under its own dictionary key, with
 * storage left to the base class. Getters name the type they expect, int64_t or CMTime, and
 * setters pass the same type on, so a getter and its setter must agree on both key and type. A
 * stream source returns an object of this class when asked for properties and receives one when
 * they are to be set.
 */
#pragma once

#include "platform/camera/CMIOExtensionPropertyDictionary.h"

namespace qv::camera {

// Properties of a stream.
class CMIOExtensionStreamProperties : public CMIOExtensionPropertyDictionary {
public:
    using CMIOExtensionPropertyDictionary::CMIOExtensionPropertyDictionary;

    // The optional keeps index 0, which is a usable position in a list of formats, apart from no
    // value at all; test for presence, not for zero.
    std::optional<int64_t> activeFormatIndex() const {
        return valueOf<int64_t>(CMIOExtensionPropertyStreamActiveFormatIndex);
    }
    void setActiveFormatIndex(std::optional<int64_t> v) { setValue(CMIOExtensionPropertyStreamActiveFormatIndex, v); }
    std::optional<media::CMTime> frameDuration() const {
        return valueOf<media::CMTime>(CMIOExtensionPropertyStreamFrameDuration);
    }
    void setFrameDuration(std::optional<media::CMTime> v) { setValue(CMIOExtensionPropertyStreamFrameDuration, v); }
    std::optional<int64_t> sinkBufferQueueSize() const {
        return valueOf<int64_t>(CMIOExtensionPropertyStreamSinkBufferQueueSize);
    }
    void setSinkBufferQueueSize(std::optional<int64_t> v) {
        setValue(CMIOExtensionPropertyStreamSinkBufferQueueSize, v);
    }
    std::optional<int64_t> sinkBuffersRequiredForStartup() const {
        return valueOf<int64_t>(CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup);
    }
    void setSinkBuffersRequiredForStartup(std::optional<int64_t> v) {
        setValue(CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup, v);
    }
    std::optional<int64_t> sinkBufferUnderrunCount() const {
        return valueOf<int64_t>(CMIOExtensionPropertyStreamSinkBufferUnderrunCount);
    }
    void setSinkBufferUnderrunCount(std::optional<int64_t> v) {
        setValue(CMIOExtensionPropertyStreamSinkBufferUnderrunCount, v);
    }
    std::optional<int64_t> sinkEndOfData() const { return valueOf<int64_t>(CMIOExtensionPropertyStreamSinkEndOfData); }
    void setSinkEndOfData(std::optional<int64_t> v) { setValue(CMIOExtensionPropertyStreamSinkEndOfData, v); }
};

} // namespace qv::camera
